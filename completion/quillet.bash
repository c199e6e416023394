# bash completion for quillet(1): its commands, and each command's options.
_quillet()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="set add needed json reported dropped status report watch help"

    # The command is the first word that is not an option.
    local i command=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} != -* ]]; then
            command=${COMP_WORDS[i]}
            break
        fi
    done
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    # After "report ... --": the sender, completed as a command line.
    local j
    for ((j = i + 1; j < COMP_CWORD; j++)); do
        if [[ $command == report && ${COMP_WORDS[j]} == -- ]]; then
            if ((j + 1 == COMP_CWORD)); then
                COMPREPLY=($(compgen -c -- "$cur"))
            else
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            return
        fi
    done

    local options="--help"
    case $command in
        help)
            [[ $cur == -* ]] || { COMPREPLY=($(compgen -W "$commands" -- "$cur")); return; } ;;
        needed) options+=" --verbose -v" ;;
        json) options+=" -" ;;
        status) options+=" --json" ;;
        add) options+=" --no-wait -" ;;
        report)
            options+=" --wait --no-wait --send-timeout --json-file --drop-on-failure --discard-invalid --"
            if [[ $prev == --json-file ]]; then
                COMPREPLY=($(compgen -f -- "$cur"))
                return
            fi
            [[ $prev == --wait || $prev == --send-timeout ]] && return
            ;;
        watch)
            options+=" --once --until --timeout"
            options+=" --json"
            [[ $prev == --timeout ]] && return
            if [[ $prev == --until ]]; then
                COMPREPLY=($(compgen -W "pending reported dropped nothing" -- "$cur"))
                return
            fi
            ;;
    esac
    if [[ $command == json && $cur != -* ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _quillet quillet

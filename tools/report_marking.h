// The end of a report after its send: the last check that the file still
// holds the exported notes, and their marking, as one step with every other
// saver (the savers' turn held), with the stopping signals let through.
#ifndef TOOLS_REPORT_MARKING_H
#define TOOLS_REPORT_MARKING_H

#include <signal.h>

#include <optional>
#include <string>

#include "record_view.h"
#include "report_sender.h"

// What a cycle comes to: the exit code, the line to print (none: empty),
// and the signal that stopped it (0: none).
struct outcome {
    int code;
    std::string message;
    int interrupted = 0;
};

// The file's record, to export: read with the savers' turn held, together
// with the count of saves (save_turn.h) for mark_after_sending, so that
// every save after it counts.
file_record read_exported_record();

// Before the send, after read_exported_record: whether the marking can be
// saved (the record's directory can be written and has space for the
// marked record's file, the savers' turn can be taken). The outcome of a
// report that must send nothing (exit 6, with the cause), or nullopt.
std::optional<outcome> check_marking();

// Marks the notes as the sender's end says (sent; name: its command),
// when the record is still the one exported (or the exported one with
// notes added: those stay pending). With the count of saves that
// read_exported_record took, the record is the exported one only when nothing was
// saved since, and the exported one with notes added only when every save
// since only appended (quillet add): the same texts stored again are not
// the exported ones. With drop_on_failure a failed send
// drops them.
outcome mark_after_sending(const sender_result &sent, const std::string &name, bool drop_on_failure,
                           const file_record &exported, const sigset_t &stopping);

#endif

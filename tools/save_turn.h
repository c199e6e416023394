// The host store's savers' turn, held by the tool (quillet/host_tool.h):
// while it is held, no other process's save of the record can start, and
// the tool's own saves pass. Built against a device's store
// (QUILLET_HOST_PLATFORM off) there is no such facility: available() is
// false and hold fails.
#ifndef TOOLS_SAVE_TURN_H
#define TOOLS_SAVE_TURN_H

#include <string>

class save_turn {
public:
    save_turn() = default;
    ~save_turn() { release(); }
    save_turn(const save_turn &) = delete;
    save_turn &operator=(const save_turn &) = delete;

    static bool available();

    // Takes the turn for the configuration file, waiting as a save waits;
    // on failure says why in message.
    bool hold(std::string &message);
    void release();

    // Whether the last hold failed only because other savers kept the turn
    // all the wait (it may come later).
    bool kept_by_others() const { return kept_by_others_; }

    // The count of saves of the record (quillet/host_save_turn.h), read
    // with the turn held; false when it cannot be read.
    struct count {
        unsigned long long saves = 0;
        unsigned long long appends = 0;
        unsigned long long device = 0;
        unsigned long long inode = 0;
    };
    bool read_count(count &now) const;

    // The next save with the turn held only appends notes to those read
    // with it held (quillet add): a report's marking keeps them pending
    // and marks the ones it exported.
    void next_save_appends();

private:
    bool held_ = false;
    bool kept_by_others_ = false;
};

// Why this process's last save did not get the savers' turn when other
// savers kept taking it all the wait (many queued): "waited 5.0 s for the
// savers' lock on LOCK behind other savers (12 saves of theirs passed
// meanwhile)"; "" when one
// saver held it all the time, no wait was refused, or the store is not
// known.
std::string queued_savers_cause();

#endif

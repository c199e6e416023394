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

private:
    bool held_ = false;
};

#endif

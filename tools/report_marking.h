// The end of a report after its send: the last check that the file still
// holds the exported notes, and their marking, as one step with every other
// saver (the savers' turn held), with the stopping signals let through.
#ifndef TOOLS_REPORT_MARKING_H
#define TOOLS_REPORT_MARKING_H

#include <signal.h>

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

// Marks the notes as the sender's end says (sent; name: its command),
// when the record is still the one exported (or the exported one with
// notes added: those stay pending). With drop_on_failure a failed send
// drops them.
outcome mark_after_sending(const sender_result &sent, const std::string &name, bool drop_on_failure,
                           const file_record &exported, const sigset_t &stopping);

#endif

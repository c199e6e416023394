/* What the schedule explorer's shim (shim.c, preloaded into every process of
 * a scenario) and its controller (explorer.cpp) say to each other over an
 * abstract Unix socket of SOCK_SEQPACKET, one message a packet. Every
 * message but the notices is a request: the process stops until the
 * controller answers it with a reply, and the controller lets one process
 * go at a time. */
#ifndef TESTS_EXPLORE_PROTOCOL_H
#define TESTS_EXPLORE_PROTOCOL_H

#include <stdint.h>

/* The environment: the socket's abstract name (without the leading NUL),
 * and the scenario's name for a process the controller starts itself. */
#define EXPLORE_SOCKET_ENV "QUILLET_EXPLORE_SOCKET"
#define EXPLORE_NAME_ENV "QUILLET_EXPLORE_NAME"

enum explore_kind {
    EXPLORE_HELLO = 1,     /* a new process (or a new image after exec) asks to start */
    EXPLORE_STEP,          /* asks to make the call in text (on /var) */
    EXPLORE_YIELD_LOCK,    /* a lock it wants is held: go again once another process may have released one */
    EXPLORE_YIELD_ANY,     /* it waits for another process to do anything (poll, a sleep) */
    EXPLORE_YIELD_SIGNAL,  /* it waits for one of the signals in mask to be pending */
    EXPLORE_YIELD_CHILD,   /* it waits for its child arg to end */
    EXPLORE_YIELD_ALONE,   /* it waits until every other process has ended */
    EXPLORE_FORKED,        /* notice: it started child arg (no reply) */
    EXPLORE_EXEC,          /* notice: it is about to exec (a HELLO of the same pid follows) */
    EXPLORE_EXEC_FAILED,   /* notice: the exec failed, it goes on */
    EXPLORE_LOCAL,         /* notice: it makes the call in text, which no other process can see or change */
};

/* A request's flags. */
#define EXPLORE_SYSCALL 1u     /* one system call on /var follows when it goes */
#define EXPLORE_RELEASE 2u     /* the call may release a lock (a close, an unlock) */
#define EXPLORE_MAY_EXPIRE 4u  /* the wait has a time limit: when nothing else can run, time passes */

/* What a step reads or writes, for the controller's reduction (two steps of
 * different processes commute unless both touch one object and one of them
 * writes it). Objects: "name:PATH" (what stands at the path), "data:PATH"
 * (the contents and status of the file opened through it), "lock:PATH" (the
 * locks on the file opened through it), "lock:*" (every lock: an exit), "*"
 * (everything: a wait that any step may end). */
#define EXPLORE_MAX_ACCESSES 3
#define EXPLORE_WRITES_UNLESS_THERE 2 /* writes: it writes the object only when nothing stands at its path */
struct explore_access {
    char object[104];
    int32_t writes; /* 0: reads it; 1: writes it; or EXPLORE_WRITES_UNLESS_THERE */
};

struct explore_message {
    int32_t kind;
    int32_t pid;
    int32_t ppid;
    uint32_t flags;
    uint64_t mask; /* EXPLORE_YIELD_SIGNAL: bit n-1 for signal n */
    int64_t arg;
    char text[160]; /* the call and its path, or the process's name in a HELLO */
    int32_t accesses;
    struct explore_access access[EXPLORE_MAX_ACCESSES];
};

enum explore_reply {
    EXPLORE_GO = 1,      /* go on */
    EXPLORE_EXPIRED = 2, /* a wait with a time limit: the time passed */
};

/* Every reply tells the time too: the seconds that have passed since the
 * schedule began (an hour whenever a wait expired because nothing else
 * could go). The clocks of every process read it, and it changes only
 * while every process waits for its turn, so a clock read is never a step
 * of its own: no other process's step can come between it and the
 * process's last turn that would change what it reads. */
struct explore_answer {
    int32_t reply;
    int32_t seconds;
};

#endif

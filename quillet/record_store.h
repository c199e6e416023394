// How quillet asks the configuration store for its record, the library and
// the tool alike (the tool reads the file itself too): the style handed to
// the store before each load and save, and what its status means.
#ifndef QUILLET_RECORD_STORE_H
#define QUILLET_RECORD_STORE_H

#include "platform/config_store.h"

const config_bstyle quillet_record_style = {{3, 0, 0}};

// Whether a status of config_varload or config_varsave is a failure: only
// its low 16 bits count, taken unsigned.
inline bool store_failed(int status)
{
    return (status & 0xffff) > CONFIG_OK_LAST;
}

#endif

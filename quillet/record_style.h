// The style handed to the store before each load and save of the record:
// the library's, and the tool's when it reads the file itself, so that both
// read and write the file alike.
#ifndef QUILLET_RECORD_STYLE_H
#define QUILLET_RECORD_STYLE_H

#include "platform/config_store.h"

const config_bstyle quillet_record_style = {{3, 0, 0}};

#endif

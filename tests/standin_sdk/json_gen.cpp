// The stand-in SDK's generator: the same output as the device's (one JSON
// array, compact, each value checked to be one valid JSON value), built its
// own way. It takes part in the test seam like our host layer's, so that the
// suite's generator cases run against it too.
#include "platform/json_gen.h"

#include <stdlib.h>
#include <string.h>

#include <stdexcept>

#include "hostplatform/host_faults.h"
#include "common/json_check.h"
#include "standin_slab.h"

namespace kelvojson {

namespace {

// Turns a requested fault into a C++ exception, so it leaves the generator by a different way than
// the false or null of an ordinary failure.
void fail_if_asked(host_fault_point point)
{
    if (host_fault_hit(point))
        throw std::runtime_error("injected fault of the stand-in generator");
}

} // namespace

json_gen_string::json_gen_string(unsigned int, bool pretty)
    : broken_(false), comma_due_(false), pretty_(pretty), depth_(0), used_(0), spill_size_(0), spill_(nullptr)
{
    fail_if_asked(HOST_GEN_CONSTRUCT);
    memset(inline_, 0, sizeof inline_);
}

json_gen_string::~json_gen_string()
{
    free(spill_);
}

// Appends to inline_ until the text would reach 200 bytes, then to spill_ for good. With 150 bytes
// used and 60 more coming, 210 does not fit, so 421 bytes are allocated and the 150 move over
// first.
bool json_gen_string::put(const char *bytes, size_t count)
{
    if (broken_)
        return false;
    if (spill_ == nullptr && used_ + count < sizeof inline_) {
        memcpy(inline_ + used_, bytes, count);
        used_ += count;
        return true;
    }
    if (used_ + count >= spill_size_) {
        size_t size = 2 * (used_ + count) + 1;
        char *grown = static_cast<char *>(realloc(spill_, size));
        if (grown == nullptr) {
            // The old spill_ is still owned here and the destructor frees it; broken_ makes every
            // later put fail.
            broken_ = true;
            return false;
        }
        if (spill_ == nullptr)
            memcpy(grown, inline_, used_);
        spill_ = grown;
        spill_size_ = size;
    }
    memcpy(spill_ + used_, bytes, count);
    used_ += count;
    return true;
}

bool json_gen_string::gen_array_open()
{
    fail_if_asked(HOST_GEN_ARRAY_OPEN);
    if ((comma_due_ && !put(",", 1)) || !put("[", 1))
        return false;
    depth_++;
    comma_due_ = false;
    return true;
}

bool json_gen_string::gen_from_json_string(const char *json)
{
    fail_if_asked(HOST_GEN_VALUE);
    // A value outside an array, a null or invalid JSON breaks the generator for good, so
    // get_result gives null even if the caller ignores this false.
    if (depth_ == 0 || json == nullptr || !json_is_one_value(json, strlen(json))) {
        broken_ = true;
        return false;
    }
    if ((comma_due_ && !put(",", 1)) || (pretty_ && !put("\n", 1)) || !put(json, strlen(json)))
        return false;
    comma_due_ = true;
    return true;
}

bool json_gen_string::gen_array_close()
{
    fail_if_asked(HOST_GEN_ARRAY_CLOSE);
    // Setting broken_ makes the put below fail, so depth_ is never decremented from 0, which would
    // wrap it.
    if (depth_ == 0)
        broken_ = true;
    if (!put("]", 1))
        return false;
    depth_--;
    comma_due_ = true;
    return true;
}

char *json_gen_string::get_result()
{
    fail_if_asked(HOST_GEN_RESULT);
    // An array still open or an empty text also gives null.
    if (host_fault_hit(HOST_GEN_NO_RESULT) || broken_ || depth_ > 0 || used_ == 0)
        return nullptr;
    // The caller gets its own terminated slab copy, to be released with slab_cbcontext_free; it
    // outlives the generator.
    char *text = static_cast<char *>(standin_slab_alloc(used_ + 1));
    if (text == nullptr)
        return nullptr;
    memcpy(text, spill_ != nullptr ? spill_ : inline_, used_);
    text[used_] = '\0';
    return text;
}

} // namespace kelvojson

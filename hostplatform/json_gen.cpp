// Host implementation of the device's JSON text generator.
//
// Every value handed over as text is checked to be exactly one valid JSON
// value (RFC 8259, json_check.cpp) before it is copied into the output, so
// the generator never yields a text that is not valid JSON: on a bad value
// it fails and get_result returns null.
#include "platform/json_gen.h"

#include <string.h>

#include <new>
#include <stdexcept>

#include "hostplatform/host_faults.h"
#include "common/json_check.h"
#include "hostplatform/slab_host.h"

namespace kelvojson {

namespace {

void throw_if_faulted(host_fault_point point)
{
    if (host_fault_hit(point))
        throw std::runtime_error("injected generator fault");
}

} // namespace

json_gen_string::json_gen_string(unsigned int initial_size, bool pretty)
    : text_(nullptr), length_(0), capacity_(0), open_arrays_(0), first_element_(true),
      failed_(false), pretty_(pretty)
{
    throw_if_faulted(HOST_GEN_CONSTRUCT);
    if (initial_size > 0) {
        text_ = static_cast<char *>(slab_host_alloc(initial_size));
        capacity_ = text_ != nullptr ? initial_size : 0;
    }
}

json_gen_string::~json_gen_string()
{
    slab_cbcontext_free(text_, __FILE_NAME__, __LINE__);
}

// Appends bytes, keeping space for the final NUL. Fails the generator when
// memory runs out.
bool json_gen_string::append(const char *bytes, size_t count)
{
    if (failed_)
        return false;
    if (length_ + count + 1 > capacity_) {
        size_t wanted = capacity_ < 256 ? 256 : capacity_;
        while (wanted < length_ + count + 1)
            wanted *= 2;
        char *grown = static_cast<char *>(slab_host_realloc(text_, wanted));
        if (grown == nullptr) {
            failed_ = true;
            return false;
        }
        text_ = grown;
        capacity_ = wanted;
    }
    memcpy(text_ + length_, bytes, count);
    length_ += count;
    return true;
}

int json_gen_string::gen_array_open()
{
    throw_if_faulted(HOST_GEN_ARRAY_OPEN);
    if (open_arrays_ > 0 && !first_element_ && !append(",", 1))
        return -1;
    if (pretty_ && open_arrays_ > 0 && !append("\n", 1))
        return -1;
    if (!append("[", 1))
        return -1;
    open_arrays_++;
    first_element_ = true;
    return 0;
}

int json_gen_string::gen_from_json_string(const char *json)
{
    throw_if_faulted(HOST_GEN_VALUE);
    if (failed_)
        return -1;
    size_t length = json != nullptr ? strlen(json) : 0;
    if (open_arrays_ == 0 || json == nullptr || !json_is_one_value(json, length)) {
        failed_ = true;
        return -1;
    }
    if (!first_element_ && !append(",", 1))
        return -1;
    if (pretty_ && !append("\n", 1))
        return -1;
    first_element_ = false;
    return append(json, length) ? 0 : -1;
}

int json_gen_string::gen_array_close()
{
    throw_if_faulted(HOST_GEN_ARRAY_CLOSE);
    if (open_arrays_ == 0)
        failed_ = true;
    if (failed_)
        return -1;
    if (pretty_ && !first_element_ && !append("\n", 1))
        return -1;
    open_arrays_--;
    first_element_ = false;
    return append("]", 1) ? 0 : -1;
}

char *json_gen_string::get_result()
{
    throw_if_faulted(HOST_GEN_RESULT);
    if (host_fault_hit(HOST_GEN_NO_RESULT) || failed_ || open_arrays_ > 0 || length_ == 0)
        return nullptr;
    text_[length_] = '\0';
    char *result = text_;
    text_ = nullptr;
    length_ = 0;
    capacity_ = 0;
    first_element_ = true;
    return result;
}

} // namespace kelvojson

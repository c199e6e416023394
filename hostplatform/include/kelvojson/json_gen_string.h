/* Our host layer's JSON text generator, the class that platform/json_gen.h
 * takes from the platform: its members, and so its size and layout, are
 * ours alone. A device build takes the device SDK's class instead. */
#ifndef HOSTPLATFORM_KELVOJSON_JSON_GEN_STRING_H
#define HOSTPLATFORM_KELVOJSON_JSON_GEN_STRING_H

#include <stddef.h>

namespace kelvojson {

class __attribute__((visibility("default"))) json_gen_string {
public:
    /* initial_size: bytes to reserve (0: the generator's choice);
     * pretty: indent the output (false: compact). */
    json_gen_string(unsigned int initial_size, bool pretty);
    ~json_gen_string();
    json_gen_string(const json_gen_string &) = delete;
    json_gen_string &operator=(const json_gen_string &) = delete;

    /* Opens an array. Returns 0, or -1 when the generator has failed. */
    int gen_array_open();

    /* Appends one complete JSON value, given as text, as the next element
     * of the open array. A text that is not exactly one valid JSON value
     * makes the generator fail: it then yields no result. Returns 0 or -1. */
    int gen_from_json_string(const char *json);

    /* Closes the innermost open array. Returns 0 or -1. */
    int gen_array_close();

    /* Returns the finished, NUL-terminated text, which the caller owns and
     * releases with slab_cbcontext_free; null when the generator failed or
     * an array is still open. The generator is empty afterwards. */
    char *get_result();

private:
    bool append(const char *bytes, size_t count);

    char *text_;          /* from the slab allocator; owned until get_result */
    size_t length_;
    size_t capacity_;
    unsigned open_arrays_;
    bool first_element_;  /* the innermost array has no element yet */
    bool failed_;
    bool pretty_;
};

} // namespace kelvojson

#endif

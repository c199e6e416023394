/* The stand-in device SDK's JSON text generator. Its public members are the
 * device's; its private ones are its own, on purpose unlike our host
 * layer's: larger (the first bytes of the text are kept inside the object)
 * and in another order. A library built with any other definition of the
 * class gives it a stack slot of the wrong size. */
#ifndef STANDIN_SDK_KELVOJSON_JSON_GEN_STRING_H
#define STANDIN_SDK_KELVOJSON_JSON_GEN_STRING_H

#include <stddef.h>

namespace kelvojson {

class __attribute__((visibility("default"))) json_gen_string {
public:
    json_gen_string(unsigned int initial_size, bool pretty);
    ~json_gen_string();
    json_gen_string(const json_gen_string &) = delete;
    json_gen_string &operator=(const json_gen_string &) = delete;

    /* Each returns false once the generator has failed. */
    bool gen_array_open();
    bool gen_from_json_string(const char *json);
    bool gen_array_close();

    /* The text, from the SDK's slab allocator, or null. */
    char *get_result();

private:
    bool put(const char *bytes, size_t count);

    bool broken_;
    bool comma_due_;
    bool pretty_;
    unsigned depth_;
    size_t used_;
    size_t spill_size_;
    char *spill_;       /* the text once it outgrows inline_ */
    char inline_[200];
};

} // namespace kelvojson

#endif

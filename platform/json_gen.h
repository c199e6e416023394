/* The device's JSON text generator, the class kelvojson::json_gen_string.
 * One generator builds one JSON text, value by value; get_result hands the
 * finished text to the caller.
 *
 * The library builds a generator on its own stack, so the class's size and
 * layout are the platform's: its definition comes from the platform's own
 * header <kelvojson/json_gen_string.h>, found on the include path (our host
 * layer's, or the device SDK's from QUILLET_PLATFORM_INCLUDE_DIR). What the
 * library relies on:
 *
 *   json_gen_string(unsigned int, bool)
 *       called with 0 and false; yields an empty generator
 *   gen_array_open()
 *       opens a JSON array as the outermost value
 *   gen_from_json_string(const char *json)
 *       appends one complete JSON value, given as text, as the next element
 *       of the open array; its result, if any, is not examined
 *   gen_array_close()
 *       closes the array
 *   char *get_result()
 *       the finished NUL-terminated text, which the caller now owns and
 *       releases with slab_cbcontext_free (platform/slab.h); null when no
 *       text could be produced
 *   ~json_gen_string()
 *       releases the generator
 *
 * Any of these may throw. */
#ifndef PLATFORM_JSON_GEN_H
#define PLATFORM_JSON_GEN_H

#include <kelvojson/json_gen_string.h>

#include <type_traits>
#include <utility>

static_assert(std::is_constructible<kelvojson::json_gen_string, unsigned int, bool>::value,
              "the platform's generator is built from (unsigned int, bool)");
static_assert(std::is_same<decltype(std::declval<kelvojson::json_gen_string &>().get_result()), char *>::value,
              "the platform's generator hands its text over as char *");

#endif

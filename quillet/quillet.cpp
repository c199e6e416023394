// The exported operations of quillet and the per-process cache of the record.
//
// Each process keeps one cached copy of the record. Whoever saves it writes a
// fresh stamp to the change-stamp file; before using its copy a process reads
// that stamp and reloads when it differs from the one it saw last. So while
// nothing changes, a call costs one short read of the stamp file.
#include "quillet/quillet.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "platform/config_store.h"
#include "platform/json_gen.h"
#include "platform/slab.h"
#include "platform/stringlist.h"
#include "quillet/paths.h"
#include "quillet/record_store.h"
#include "quillet/stamp.h"

// The report's time comes from time() through time_t, and a 32-bit one
// ends in 2038. On 32-bit targets (the device) time_t has 64 bits only with
// _TIME_BITS=64 (and _FILE_OFFSET_BITS=64, which it needs): the device
// toolchain file sets both in its initial flags, and a preset that sets its
// own CMAKE_C_FLAGS or CMAKE_CXX_FLAGS replaces them and must set them too.
static_assert(sizeof(time_t) >= 8,
              "time_t has 32 bits: build with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64");

namespace {

// Module state: one instance per process, zero when the library is loaded.
// QUILLETCFG_config (quillet_cfg.cpp) is its fourth piece.
bool record_loaded;           // QUILLETCFG_config is valid and may be used
bool record_dirty;            // the cached record has unsaved changes
unsigned int stamp_counter;   // stamps written by this process
char last_stamp[stamp_size];  // stamp seen after the last load or save

// Owns the export's open file and closes it when it goes; close() closes it
// first, to learn whether the buffered text reached the file.
class output_file {
public:
    explicit output_file(FILE *file) : file_(file) {}
    ~output_file()
    {
        if (file_ != nullptr)
            fclose(file_);
    }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    FILE *get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

    int close()
    {
        int result = fclose(file_);
        file_ = nullptr;
        return result;
    }

private:
    FILE *file_;
};

// Throws the cached record away; QUILLETCFG_config becomes null.
void drop_record()
{
    record_loaded = false;
    config_varfree(QUILLETCFG_struct, &QUILLETCFG_config);
}

// Makes QUILLETCFG_config the current record. Returns 0, or -1 when no
// record could be loaded (nothing is cached then).
int load_record()
{
    // The stamp that goes with the record to load. It is read before the
    // file, so that a save landing in between shows as a changed stamp at
    // the next call rather than going unnoticed. A missing stamp file keeps
    // the stamp seen last.
    char stamp[stamp_size];
    memcpy(stamp, last_stamp, stamp_size);
    if (record_loaded) {
        if (record_dirty)
            return 0;  // unsaved changes are never thrown away
        char current[stamp_size] = {};
        bool found = read_change_stamp(current);
        if (strcmp(current, last_stamp) == 0)
            return 0;
        record_loaded = false;  // another process saved: load its record
        if (found)
            memcpy(stamp, current, stamp_size);  // read just now: no second read needed
    } else {
        read_change_stamp(stamp);
    }

    // The new record is built beside the one in QUILLETCFG_config (the old
    // one, or one a failed load left behind), which is released only then:
    // released first, its heap could go back to the system and the load
    // would fault every page in again.
    quillet *loaded = nullptr;
    config_setbstyle(&quillet_record_style);
    int status = config_varload(QUILLETCFG_struct, config_path, &loaded);
    config_varfree(QUILLETCFG_struct, &QUILLETCFG_config);
    QUILLETCFG_config = loaded;  // after a failure, what the store left, if anything
    if (store_failed(status) || QUILLETCFG_config == nullptr)
        return -1;

    memcpy(last_stamp, stamp, stamp_size);
    record_loaded = true;
    record_dirty = false;
    return 0;
}

// Saves the cached record when it has changes, then writes a new stamp.
// Returns 0; -2 when no record is loaded; -3 when the store could not save.
// A failed save may still have put the new file in place (when only its
// final sync failed), so the file holds the old record or the new one: a
// stamp is written all the same, so that other processes reload, and the
// cached record is dropped, so that this process's next call loads
// whichever it is.
int save_record()
{
    if (!record_loaded)
        return -2;
    if (!record_dirty)
        return 0;
    // The stamp seen last, at the load or the save before: a stamp that
    // differs from it when this save's stamp replaces it was written by
    // another process since (no stamp repeats), so no read of the stamp is
    // needed before the save.
    char before[stamp_size];
    memcpy(before, last_stamp, stamp_size);
    config_setbstyle(&quillet_record_style);
    int status = config_varsave(QUILLETCFG_struct, config_path, &QUILLETCFG_config);
    record_dirty = false;
    char replaced[stamp_size] = {};
    write_change_stamp(stamp_counter, last_stamp, replaced);
    if (store_failed(status)) {
        drop_record();
        return -3;
    }
    // A stamp that changed since the one seen last means that another
    // process saved meanwhile, maybe during this save, and its file may be
    // the one in place: load whichever it is at the next call instead of
    // trusting this record.
    if (strcmp(before, replaced) != 0)
        drop_record();
    return 0;
}

// Stores state in the loaded record, discards its notes and saves.
int close_report(int64_t state)
{
    QUILLETCFG_config->reported = state;
    stringlist_free(&QUILLETCFG_config->notes);
    record_dirty = true;
    return save_record();
}

} // namespace

int Quillet_SetNotes(const stringlist *list)
{
    if (list == nullptr)
        return 0;
    // Copy first: when memory runs out, nothing has changed yet.
    stringlist *notes = stringlist_copy(list);
    if (notes == nullptr)
        return 0;

    // The new notes replace the record whole; whatever the file held is not
    // needed, so it is neither loaded nor merged.
    if (record_loaded)
        drop_record();
    if (QUILLETCFG_config == nullptr) {
        QUILLETCFG_config = QUILLETCFG_quillet_alloc();
        if (QUILLETCFG_config == nullptr) {
            stringlist_free(&notes);
            return 0;
        }
    } else {
        // A record the store left behind after a failed load: reuse it,
        // releasing the list it may still hold.
        stringlist_free(&QUILLETCFG_config->notes);
    }

    QUILLETCFG_config->reported = 0;
    QUILLETCFG_config->notes = notes;
    record_loaded = true;
    record_dirty = true;
    return save_record() == 0 ? 1 : 0;
}

int Quillet_ReportNeeded(void)
{
    if (load_record() != 0)
        return 0;
    if (QUILLETCFG_config->reported != 0)
        return 0;
    return QUILLETCFG_config->notes != nullptr ? 1 : 0;
}

int Quillet_Reported(void)
{
    int64_t now = time(nullptr);
    if (now == 0)
        now = 1;  // 0 keeps meaning that no report has been made
    int result = load_record();
    if (result != 0)
        return result;
    return close_report(now);
}

int Quillet_NotReported(void)
{
    int result = load_record();
    if (result != 0)
        return result;
    return close_report(1);
}

int Quillet_GetJson(const char *path)
{
    if (load_record() != 0)
        return -2;

    kelvojson::json_gen_string generator(0, false);
    generator.gen_array_open();
    if (QUILLETCFG_config != nullptr) {
        // A node without text is passed over: the notes after it are still
        // exported, or they would be marked reported without being sent.
        for (const stringlist *node = QUILLETCFG_config->notes; node != nullptr; node = node->next) {
            if (node->text != nullptr)
                generator.gen_from_json_string(node->text);
        }
    }
    generator.gen_array_close();
    char *text = generator.get_result();
    if (text == nullptr)
        return -4;

    // Close-on-exec: a program that starts children from another thread
    // does not hand them the file.
    output_file file(path != nullptr ? fopen(path, "we") : nullptr);
    if (!file) {
        slab_cbcontext_free(text, __FILE_NAME__, __LINE__);
        return -1;
    }
    size_t length = strlen(text);
    size_t written = fwrite(text, 1, length, file.get());
    slab_cbcontext_free(text, __FILE_NAME__, __LINE__);
    // A close that fails lost buffered text: the file is not whole.
    int closed = file.close();
    return written != length || closed != 0 ? -5 : 0;
}

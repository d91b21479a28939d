// RapidJSON documents that allocate through the engine's quiet allocation functions.
//
// json_allocator_t is a stateless RapidJSON allocator over mem_alloc_q, mem_realloc_q and
// mem_free_q. Documents, string buffers and writers take it explicitly (json_allocator), so no part
// of a document is allocated with operator new. Values free their own memory (kNeedFree), so a
// member may be replaced or erased without the document growing.
#pragma once

#include "engine/platform/mem.h"

#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"

#include <cstddef>
#include <new>

class json_allocator_t {
public:
    static const bool kNeedFree = true;

    void *Malloc(size_t size) { return size ? mem_alloc_q(size) : nullptr; }
    void *Realloc(void *block, size_t old_size, size_t new_size) {
        (void)old_size;
        if (new_size == 0) {
            mem_free_q(block);
            return nullptr;
        }
        return mem_realloc_q(block, new_size);
    }
    static void Free(void *block) { mem_free_q(block); }

    bool operator==(const json_allocator_t &) const { return true; }
    bool operator!=(const json_allocator_t &) const { return false; }
};

// The one shared instance; it holds no state, so any thread may use it.
inline json_allocator_t json_allocator;

using json_document_t = rapidjson::GenericDocument<rapidjson::UTF8<>, json_allocator_t, json_allocator_t>;
using json_value_t = json_document_t::ValueType;
using json_string_buffer_t = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, json_allocator_t>;

// Capacity of a document's parse stack before it grows.
constexpr size_t JSON_STACK_CAPACITY = 1024;

// An empty document (null value) using json_allocator for its values and its parse stack.
inline json_document_t json_document_make() {
    return json_document_t(&json_allocator, JSON_STACK_CAPACITY, &json_allocator);
}

// The value of the object's first member with the name, or null: also for a null object or name and for a value
// that is not an object.
inline const json_value_t *json_member(const json_value_t *object, const char *name) {
    if (!object || !name || !object->IsObject()) {
        return nullptr;
    }
    const json_value_t::ConstMemberIterator it = object->FindMember(name);
    return it == object->MemberEnd() ? nullptr : &it->value;
}
inline const json_value_t *json_member(const json_value_t &object, const char *name) {
    return json_member(&object, name);
}

// A heap document from the quiet allocator; null when memory runs out. Free with json_document_destroy.
inline json_document_t *json_document_create() {
    void *block = mem_alloc_q(sizeof(json_document_t));
    if (!block) {
        return nullptr;
    }
    return new (block) json_document_t(&json_allocator, JSON_STACK_CAPACITY, &json_allocator);
}

// Null is ignored.
inline void json_document_destroy(json_document_t *document) {
    if (document) {
        document->~json_document_t();
        mem_free_q(document);
    }
}

// Most ids json_id_array_read keeps.
constexpr uint32_t JSON_ID_ARRAY_MAX = 255;

// Interns the string elements of an array (the first JSON_ID_ARRAY_MAX of them) into a new array from mem_calloc,
// in order; other elements take no place. Leaves out and count at null and 0 for anything but an array holding a
// string, or when memory runs out. The caller frees *out with mem_free.
void json_id_array_read(const json_value_t *value, const char ***out, uint8_t *count);

// Deepest nesting of arrays and objects that the engine accepts in a JSON text. Parsing, copying,
// merging, writing and freeing documents all recurse, so a hostile file of nested brackets would
// overflow the stack long before it ran out of memory.
constexpr size_t JSON_DEPTH_MAX = 512;

// Scans the text (without parsing it) for nesting deeper than limit levels (JSON_DEPTH_MAX unless a
// reader that places the text inside a larger document gives less); on false, offset_out (when not null)
// receives the byte where the limit was passed.
bool json_depth_ok(const char *text, size_t size, size_t *offset_out, size_t limit = JSON_DEPTH_MAX);

// Readers that parse with kParseFullPrecisionFlag call this first. RapidJSON's full-precision number
// parsing crashes on numbers far below the range of a double (an out-of-bounds table read) and misreads
// others: zeros written with an exponent or a long fraction ("0e-30", "0.000...") come back as huge
// numbers. A number whose first significant digit lies 325 or more places below the units digit (it
// rounds to zero), and such a zero, are rewritten in place as "0.0", keeping the sign, padded with blanks,
// so the text still parses to the value it stands for. A number whose first significant digit lies 309 or
// more places above the units digit has no double at all: false, with offset_out (when not null) at its
// first byte. Numbers inside strings are left alone.
bool json_numbers_tame(char *text, size_t size, size_t *offset_out);

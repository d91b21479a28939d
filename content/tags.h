// Tags: named groups of content ids, read from JSON assets.
//
// A tag of kind K ("blocks" or "items") with id "ns:name" is the JSON asset "ns:tags/K/name" (the name
// may contain "/"). Its object holds "values", an array of strings: a string is a member id, compared
// byte for byte; a string beginning with "#" refers to another tag of the same kind, whose members are
// included, recursively. Other keys, non-string elements, a missing or non-array "values" and a root that
// is not an object contribute nothing; only the first "values" key of the object counts.
//
// Tag ids: a tag id names no tag unless it contains ":" with at least one character after it, and its
// asset key fits ASSETS_KEY_MAX characters. Along any chain of references at most TAGS_DEPTH_MAX tag files
// are read per question (the asked tag is depth 0; a reference found at depth TAGS_DEPTH_MAX - 1 is not
// followed), which also ends reference cycles. Nothing is logged: missing assets, malformed documents,
// over-long keys, cycles and references beyond the depth limit simply contribute no members.
//
// Nothing is cached: every call reads the assets again through the asset store, so answers always follow
// the store's current content and need no rebuild on reload. Callers on hot paths cache the answers.
//
// Concurrency: callable from any thread; the functions keep no state and read the asset store under its
// own lock per lookup. Each call reads the tag documents inside one reclaim read section (engine/reclaim.h),
// so a reload on another thread cannot free a document while it is walked. Returned ids are interned, so
// they stay valid after a reload; a question asked during a reload may see either the old or the new
// content, file by file.
//
// Every function returns false or 0 when any argument is null or the capacity is 0.
#pragma once

#include <cstdint>

// Tag files read at most along one chain of references.
constexpr uint32_t TAGS_DEPTH_MAX = 8;

// Whether member_id belongs to the tag of that kind, directly or through references.
bool tags_member_has(const char *kind, const char *tag_id, const char *member_id);
// The tag's members, interned, without duplicates, in order of first appearance (a reference's members
// stand where the reference stands), at most capacity of them. Returns the count.
uint32_t tags_members_get(const char *kind, const char *tag_id, const char **out, uint32_t capacity);
// The ids ("ns:name") of every tag of that kind that contains member_id, also through references, in the
// asset store's iteration order, each once, at most capacity of them. Returns the count.
uint32_t tags_of_member(const char *kind, const char *member_id, const char **out, uint32_t capacity);

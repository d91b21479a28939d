// Display names: the translated names players see for blocks, block phases, items and tags.
//
// Names are derived from definition ids and the translation keys the definitions hold, through the
// locale, with fixed fallbacks so that an untranslated thing still shows a readable name: a block "ns:path"
// is the translation of "ns:blocks.path", else "path"; an item likewise under "ns:items.path" (or under
// "blocks" for an item that places a block). Variant blocks and items are named after their material block,
// through their "name_format" pattern when it is translated ("%s Planks"). Phase and mist names wrap the
// block name in "base:blocks.solid_format", "base:blocks.fluid_format", "base:blocks.gas_format" or
// "base:blocks.mist_format" when those are translated. A text counts as translated when the locale returns
// a non-empty text that differs from its key.
//
// Every function writes into the caller's buffer of the given size, always NUL-terminated, cutting the text
// to fit; a null buffer or a size of 0 writes nothing. A definition passed in must be one the caller looked
// up inside the reclaim read section it is in (engine/reclaim.h); definitions looked up here are read inside
// a section of their own. Untranslated keys that go through locale_get are
// warned about once per key and language by the locale.
#pragma once

#include <cstddef>
#include <cstdint>

struct block_def_t;
struct item_def_t;

// Copies the format, replacing every "%s" with the whole name; any other character, also a "%" not followed
// by "s", is copied as it is.
void names_format(const char *format, const char *name, char *buffer, size_t size);

// The block's display name; "?" for a null definition or one without id.
void names_block(const block_def_t *def, char *buffer, size_t size);
// The block's name in a phase (0 solid, 1 liquid, 2 gas; anything else counts as solid): the phase's own
// name key when translated, else the block name in the phase's wrapper. "?" as names_block.
void names_block_phased(const block_def_t *def, uint32_t phase, char *buffer, size_t size);
// The block's name as mist. "?" as names_block.
void names_block_mist(const block_def_t *def, char *buffer, size_t size);

// The item's display name, from the definition (may be null) and the id (preferred when not empty).
void names_item(const item_def_t *def, const char *id, char *buffer, size_t size);
// The compact slot label: the translated "short_name" of the block the item places. False when there is
// none (the buffer is then left as it is).
bool names_item_short(const item_def_t *def, char *buffer, size_t size);
// The short label of the item of that id when it has one, else its display name.
void names_item_caption(const char *id, char *buffer, size_t size);

// A tag's display name or description in the domain "blocks" or "items" ("ns:tags.<domain>.<path>.name" or
// ".description"); false when untranslated (no fallback text; the buffer is then left as it is).
bool names_tag(const char *domain, const char *tag_id, char *buffer, size_t size);
bool names_tag_description(const char *domain, const char *tag_id, char *buffer, size_t size);

// Registers the display-name functions of the Locale script module (Locale.blockName, Locale.itemName,
// Locale.itemShortName, Locale.tagName, Locale.tagDescription), meant for content and present in sandboxed
// sessions too. Needs the console. The application stage hands it to locale_bindings_extra_set, so that
// locale_init registers these with its own. False when one could not be registered.
bool names_bindings_register(void);

// Test double for the asset store's JSON assets, as the worlds folder reads them through
// worlds_asset_source_set: a table of asset keys and parsed documents.
#pragma once

#include "engine/json_alloc.h"

// Parses the text and stores it under the key, replacing an earlier document; false when it does not parse.
bool fake_assets_json_set(const char *key, const char *json_text);
// Forgets every asset.
void fake_assets_clear();
// The root value of the asset, or null: the function handed to worlds_asset_source_set.
const json_value_t *fake_assets_json_get(const char *key);

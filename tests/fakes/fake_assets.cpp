/*
 * Parses JSON texts into documents held in one process-wide map, which lookups read without
 * copying. A returned pointer lasts until its key is set again or the map is cleared.
 */
#include "fakes/fake_assets.h"

#include <map>
#include <memory>
#include <string>

namespace {

struct _document_deleter {
    void operator()(json_document_t *document) const { json_document_destroy(document); }
};

std::map<std::string, std::unique_ptr<json_document_t, _document_deleter>> g_fake_assets;

} // namespace

bool fake_assets_json_set(const char *key, const char *json_text) {
    std::unique_ptr<json_document_t, _document_deleter> document(json_document_create());
    document->Parse(json_text);
    if (document->HasParseError()) {
        return false;
    }
    // Reached only after a clean parse, so a bad text leaves the earlier document in place.
    g_fake_assets[key] = std::move(document);
    return true;
}

void fake_assets_clear() {
    g_fake_assets.clear();
}

const json_value_t *fake_assets_json_get(const char *key) {
    auto found = key ? g_fake_assets.find(key) : g_fake_assets.end();
    return found == g_fake_assets.end() ? nullptr : found->second.get();
}

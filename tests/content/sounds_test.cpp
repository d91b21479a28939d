/*
 * Tests how sound references and ambience lists are read from JSON, released, and searched for the
 * entry that fits a band and a time. Each test parses text into the fixture's one document and
 * hands its root to the parser under test, whose results hold interned strings. Records are filled
 * with a byte pattern before many of the parses, so a field left unwritten shows up. The lookup
 * tests mostly build their lists by hand instead, with loop ids that tell which entry answered.
 */
#include "content/sounds.h"

#include "engine/intern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class SoundsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(intern_init()); }
    void TearDown() override { intern_shutdown(); }

    // Parses text into the fixture's document and returns its root.
    const json_value_t *parse(const std::string &text) {
        // There is one document for the whole fixture, so the next call replaces the tree behind a
        // root returned earlier. Callers must be done with one root before they parse again.
        doc_.Parse(text.c_str());
        // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
        // functions.
        EXPECT_FALSE(doc_.HasParseError()) << text;
        return &doc_;
    }

    static std::vector<std::string> ids(const sound_ref_t &ref) {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < ref.count; ++i) {
            // This compares pointers: the id must be the interned string itself and not a copy
            // with equal text.
            EXPECT_EQ(ref.ids[i], intern_get(ref.ids[i])) << "ids are interned";
            out.emplace_back(ref.ids[i]);
        }
        return out;
    }

    json_document_t doc_ = json_document_make();
};

using Strings = std::vector<std::string>;

TEST_F(SoundsTest, SoundReferencesFromStringsAndArrays) {
    std::string many = "[";
    // Builds ["s:0","s:1", ... "s:299"]; only the first element goes without a leading comma.
    for (int i = 0; i < 300; ++i) {
        many += (i ? ",\"s:" : "\"s:") + std::to_string(i) + "\"";
    }
    many += "]";
    const struct {
        const char *what;
        std::string json;
        Strings expect;
    } cases[] = {
        {"one string", R"("base:step")", {"base:step"}},
        {"three strings and a number", R"(["a:1", "a:2", 7, "a:3"])", {"a:1", "a:2", "a:3"}},
        {"only other elements", R"([1, null, {"id": "a:1"}])", {}},
        {"empty array", "[]", {}},
        {"an object", R"({"id": "a:1"})", {}},
        {"a number", "5", {}},
    };
    for (const auto &c : cases) {
        sound_ref_t ref;
        // The pattern also makes ids a wild pointer, so the parser must overwrite the record and
        // not try to free what it held.
        memset(&ref, 0xAB, sizeof(ref)); // parse clears whatever was there
        sound_ref_parse(parse(c.json), &ref);
        EXPECT_EQ(ids(ref), c.expect) << c.what;
        // No sounds means a null pointer as well as a count of 0, not an empty array.
        if (c.expect.empty()) {
            EXPECT_EQ(ref.ids, nullptr) << c.what;
        }
        sound_ref_free(&ref);
    }

    sound_ref_t ref;
    sound_ref_parse(parse(many), &ref);
    // Of the 300 strings the first 255 are kept, so the last one is "s:254" and the rest are
    // dropped without an error.
    ASSERT_EQ(ref.count, 255);
    EXPECT_STREQ(ref.ids[0], "s:0");
    EXPECT_STREQ(ref.ids[254], "s:254");
    sound_ref_free(&ref);

    // A null value, such as a key that was not found, reads as no sounds.
    sound_ref_parse(nullptr, &ref);
    EXPECT_EQ(ref.ids, nullptr);
    EXPECT_EQ(ref.count, 0);
    sound_ref_parse(parse("\"a:1\""), nullptr); // nothing to fill
}

TEST_F(SoundsTest, FreeingClearsSoFreeingAgainIsHarmless) {
    sound_ref_t ref;
    sound_ref_parse(parse(R"(["a:1", "a:2"])"), &ref);
    sound_ref_free(&ref);
    EXPECT_EQ(ref.ids, nullptr);
    EXPECT_EQ(ref.count, 0);
    // The first call left a null pointer and a count of 0, so the second finds nothing to release.
    sound_ref_free(&ref);
    sound_ref_free(nullptr);

    ambience_sounds_t list;
    // The text fills a plain string, an effects array and a music string, so the record holds
    // references nested in an entry that the free has to reach.
    ambience_sounds_parse(
        parse(R"({"fire": "a:fire", "environment": {"surface": {"day": {"effects": ["a:1"], "music": "a:m"}}}})"),
        &list);
    ambience_sounds_free(&list);
    const ambience_sounds_t zero{};
    // The comparison covers the whole record, so the present flags and the borrowed string
    // pointers must be cleared too, not just the reference arrays.
    EXPECT_EQ(memcmp(&list, &zero, sizeof(list)), 0) << "the whole record is cleared";
    ambience_sounds_free(&list);
    ambience_sounds_free(nullptr);
}

TEST_F(SoundsTest, AmbienceListsParseEveryBandAndTime) {
    ambience_sounds_t list;
    memset(&list, 0xAB, sizeof(list)); // parse clears whatever was there
    ambience_sounds_parse(parse(R"({
        "fire": "a:fire", "submerged": "a:under", "other": "a:x",
        "environment": {
            "surface": {"day": {"loop": "a:birds", "effects": ["a:e1", "a:e2"], "music": "a:m1"},
                        "night": {"loop": 4, "effects": 3, "music": ["a:m2", 1, "a:m3"]},
                        "dusk": {"loop": "a:never"}},
            "high_altitude": {"any": {}},
            "underground": "a:cave",
            "deep_underground": {"night": ["a:drip"], "any": {"loop": "a:deep"}},
            "sky": {"any": {"loop": "a:never"}}
        }
    })"),
                          &list);
    EXPECT_EQ(list.fire, intern_get("a:fire"));
    EXPECT_EQ(list.submerged, intern_get("a:under"));

    const ambience_entry_t &day = list.entries[AMBIENCE_BAND_SURFACE][AMBIENCE_TIME_DAY];
    EXPECT_EQ(day.present, 1);
    EXPECT_EQ(day.loop, intern_get("a:birds"));
    EXPECT_EQ(ids(day.effects), (Strings{"a:e1", "a:e2"}));
    // A single string is accepted in place of an array and gives a list of one.
    EXPECT_EQ(ids(day.music), (Strings{"a:m1"}));
    const ambience_entry_t &night = list.entries[AMBIENCE_BAND_SURFACE][AMBIENCE_TIME_NIGHT];
    // The night entry has a number for loop and for effects. Each bad field falls back to its
    // empty value on its own; the entry stays present and its music is still read.
    EXPECT_EQ(night.present, 1);
    EXPECT_EQ(night.loop, nullptr);
    EXPECT_EQ(night.effects.count, 0);
    EXPECT_EQ(ids(night.music), (Strings{"a:m2", "a:m3"}));
    const ambience_entry_t &high = list.entries[AMBIENCE_BAND_HIGH_ALTITUDE][AMBIENCE_TIME_ANY];
    EXPECT_EQ(high.present, 1) << "an empty object is a present entry";
    EXPECT_EQ(high.loop, nullptr);
    EXPECT_EQ(list.entries[AMBIENCE_BAND_DEEP_UNDERGROUND][AMBIENCE_TIME_ANY].loop, intern_get("a:deep"));

    // What is not an object at its place is no entry.
    const std::pair<uint32_t, uint32_t> absent[] = {
        {AMBIENCE_BAND_SURFACE, AMBIENCE_TIME_ANY},
        {AMBIENCE_BAND_HIGH_ALTITUDE, AMBIENCE_TIME_DAY},
        {AMBIENCE_BAND_UNDERGROUND, AMBIENCE_TIME_DAY},
        {AMBIENCE_BAND_UNDERGROUND, AMBIENCE_TIME_ANY},
        {AMBIENCE_BAND_DEEP_UNDERGROUND, AMBIENCE_TIME_NIGHT},
    };
    // Among these are surface/any, which the text does not give ("dusk" is no known time),
    // underground, whose band is a string, and deep underground at night, whose entry is an array.
    for (const auto &[band, time] : absent) {
        const ambience_entry_t &entry = list.entries[band][time];
        EXPECT_EQ(entry.present, 0) << band << "/" << time;
        EXPECT_EQ(entry.loop, nullptr) << band << "/" << time;
        EXPECT_EQ(entry.effects.ids, nullptr) << band << "/" << time;
    }
    // Has to come before the record is overwritten below, or the arrays it owns would be lost.
    ambience_sounds_free(&list);

    // Not an object, or no value: an empty list.
    const ambience_sounds_t zero{};
    // The third text is an object, but neither of its values has the right type, so it ends up as
    // empty as the other two. An all-zero record owns nothing, which is why the loop frees
    // nothing.
    for (const char *text : {R"(["a:fire"])", R"("a:fire")", R"({"fire": 1, "environment": []})"}) {
        memset(&list, 0xAB, sizeof(list));
        ambience_sounds_parse(parse(text), &list);
        EXPECT_EQ(memcmp(&list, &zero, sizeof(list)), 0) << text;
    }
    memset(&list, 0xAB, sizeof(list));
    ambience_sounds_parse(nullptr, &list);
    EXPECT_EQ(memcmp(&list, &zero, sizeof(list)), 0);
}

// A list with the given entries present, each marked by a loop id "<band>/<time>".
ambience_sounds_t list_with(const std::vector<std::pair<uint32_t, uint32_t>> &present) {
    // Zeroed first, so the effects and music of the entries are empty. The loop ids belong to the
    // intern table, so such a list needs no free.
    ambience_sounds_t list{};
    for (const auto &[band, time] : present) {
        list.entries[band][time].present = 1;
        list.entries[band][time].loop = intern_get((std::to_string(band) + "/" + std::to_string(time)).c_str());
    }
    return list;
}

// Keeps three results apart: "none" when the lookup finds no entry, "empty" when it finds one
// without a loop, and otherwise the loop id.
std::string leaf_of(const ambience_sounds_t &list, uint32_t band, uint32_t time) {
    const ambience_entry_t *entry = ambience_sounds_leaf(&list, band, time);
    if (!entry) {
        return "none";
    }
    return entry->loop ? entry->loop : "empty";
}

TEST_F(SoundsTest, LeafLookupFallsBackToAnyTimeThenToTheParentBand) {
    constexpr uint32_t S = AMBIENCE_BAND_SURFACE, H = AMBIENCE_BAND_HIGH_ALTITUDE, U = AMBIENCE_BAND_UNDERGROUND,
                       D = AMBIENCE_BAND_DEEP_UNDERGROUND;
    constexpr uint32_t DAY = AMBIENCE_TIME_DAY, NIGHT = AMBIENCE_TIME_NIGHT, ANY = AMBIENCE_TIME_ANY;
    // The expected text is band/time as numbers, so "0/2" is surface at any time and "2/1"
    // underground at night. For high altitude by day the order is 1/0, 1/2, 0/0, 0/2. Only high
    // altitude (to surface) and deep underground (to underground) have a band to fall back to.
    const struct {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> present;
        uint32_t band, time;
        const char *expect;
    } cases[] = {
        {"only surface/any answers high altitude at night", {{S, ANY}}, H, NIGHT, "0/2"},
        {"only surface/any answers high altitude any time", {{S, ANY}}, H, ANY, "0/2"},
        {"underground has no fallback to surface", {{S, ANY}}, U, DAY, "none"},
        {"deep underground falls back to underground", {{U, NIGHT}}, D, NIGHT, "2/1"},
        {"deep underground does not fall back to surface", {{S, DAY}}, D, DAY, "none"},
        {"the band's own time first", {{H, DAY}, {H, ANY}, {S, DAY}}, H, DAY, "1/0"},
        {"the band's any before the fallback band's time", {{H, ANY}, {S, DAY}}, H, DAY, "1/2"},
        {"the fallback band's time before its any", {{S, DAY}, {S, ANY}}, H, DAY, "0/0"},
        {"any time does not look at day or night", {{S, DAY}, {H, NIGHT}}, H, ANY, "none"},
        {"surface has no fallback band", {{H, ANY}}, S, ANY, "none"},
        {"night does not answer day", {{S, NIGHT}}, S, DAY, "none"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(leaf_of(list_with(c.present), c.band, c.time), c.expect) << c.what;
    }

    // A present entry without content stops the fallback.
    ambience_sounds_t list;
    ambience_sounds_parse(
        parse(R"({"environment": {"surface": {"day": {}, "any": {"loop": "a:any"}, "night": {"loop": 1}}}})"), &list);
    EXPECT_EQ(leaf_of(list, S, DAY), "empty");
    // The loop of night is a number and is dropped, but the entry is present, so the surface's any
    // entry is not consulted.
    EXPECT_EQ(leaf_of(list, S, NIGHT), "empty");
    // High altitude has no entries, so the search moves to surface/day. That entry is empty and
    // ends the search there, before "a:any".
    EXPECT_EQ(leaf_of(list, H, DAY), "empty");
    EXPECT_EQ(leaf_of(list, H, ANY), "a:any");
    ambience_sounds_free(&list);

    // Out of range and null.
    const ambience_sounds_t full = list_with({{S, DAY}, {S, NIGHT}, {S, ANY}, {H, ANY}, {U, ANY}, {D, ANY}});
    // Each band has an any entry here, so a lookup that merely fell back from a bad time would
    // find something. Null shows that the range is checked first.
    EXPECT_EQ(ambience_sounds_leaf(&full, AMBIENCE_BAND_COUNT, DAY), nullptr);
    EXPECT_EQ(ambience_sounds_leaf(&full, S, AMBIENCE_TIME_COUNT), nullptr);
    EXPECT_EQ(ambience_sounds_leaf(nullptr, S, DAY), nullptr);
}

} // namespace

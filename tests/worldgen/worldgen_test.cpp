/*
 * Builds world generators from small JSON definitions and checks what they load, what they refuse
 * and which blocks they pick. The fixture writes block, tag and definition files, starts or
 * reloads the content, and only then creates a generator, because rewritten files count from the
 * next start or reload. The tests then read the generator's fields, the logged text, and the cells
 * picked for evaluation records filled by hand. Expected values come from direct noise samples,
 * weight shares and layer heights worked out beside the checks. One test shares a generator
 * between threads, to see that lists of blocks that arrive late are resolved in place by the first
 * picks.
 */
#include "world/worldgen.h"
#include "world/worldgen_internal.h"

#include "engine/logger.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"

#include "support/content_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Lets a unique_ptr own the C handle. The pointer skips the deleter when it holds null, so a
// failed worldgen_create can be wrapped as well and compared with nullptr.
struct WorldgenDeleter {
    void operator()(worldgen_t *worldgen) const { worldgen_destroy(worldgen); }
};
using WorldgenPtr = std::unique_ptr<worldgen_t, WorldgenDeleter>;

// Must name the same definition that definition() writes to x/worldgen/test.json, or make() would
// look for a file that no test has written.
constexpr const char *kKey = "x:worldgen/test";

// Runs fn with the logger writing debug lines to a file, and returns the file's text.
std::string logged_worldgen(const std::function<void()> &fn) {
    // Declared first so that the folder lives until the function returns, after the log files in
    // it have been read.
    TempDir logs;
    // An EXPECT rather than an ASSERT: the fatal form returns without a value, which does not
    // compile in a function that returns a string.
    EXPECT_NE(logger_init(logs.path().c_str(), LOG_DEBUG, false, "test"), nullptr);
    fn();
    logger_get()->set_level(LOG_INFO); // lines after the shutdown wait in the start-up buffer at the usual level
    // The files are read only after the logger is shut down, so that no line is still on its way
    // to them when the text is collected.
    logger_shutdown();
    std::string text;
    for (const auto &file : std::filesystem::directory_iterator(logs.path())) {
        text += test_read_text(file.path().string());
    }
    return text;
}

// A test either writes its files and then calls start(), or starts first and calls reload() after
// each definition. A generator is made after that step, and the ones made earlier keep what they
// loaded, apart from lists still waiting for their blocks.
class Worldgen : public ContentFixture {
protected:
    void block(const std::string &name, const std::string &json = "{}") { write("x/blocks/" + name + ".json", json); }
    // The values are raw JSON text pasted between the brackets, so callers supply the quotes and
    // commas themselves. This also lets a test put in entries that are not strings, such as a bare
    // 5.
    void tag(const std::string &name, const std::string &values) {
        write("x/tags/blocks/" + name + ".json", R"({"values": [)" + values + "]}");
    }
    // Each call writes the same path, so a test holds one definition at a time and must reload
    // before make() can see the new one.
    void definition(const std::string &json) { write("x/worldgen/test.json", json); }
    void start() { ContentFixture::start({folder()}); }
    // The last argument is the block index that stands for an empty cell. With the default of 0,
    // no block is named for it.
    WorldgenPtr make(uint64_t seed = 1234, uint32_t empty = 0) {
        return WorldgenPtr(worldgen_create(kKey, seed, empty));
    }
    // Makes the generator with the logger at debug level; the log goes to log_.
    WorldgenPtr make_logged(uint64_t seed = 1234) {
        worldgen_t *made = nullptr;
        log_ = logged_worldgen([&] { made = worldgen_create(kKey, seed, 0); });
        return WorldgenPtr(made);
    }
    static uint16_t index(const char *name) { return blocks_id_get((std::string("x:") + name).c_str()); }
    // Value initialisation sets every other variable, the climate and the pressure to 0, so a test
    // sets only the inputs it is about. The default of 288.15 K keeps water liquid and air a gas
    // in the definitions used here.
    static worldgen_eval_t record(double ambient = 288.15) {
        worldgen_eval_t r{};
        r.values[WORLDGEN_VAR_AMBIENT_TEMPERATURE] = ambient;
        return r;
    }
    // The block index each cell of a row picks.
    static std::vector<uint16_t> row(const worldgen_t *worldgen, const worldgen_eval_t &r, int32_t cells = 400) {
        // The cells move by 7 along x and by -5 along z while y stays 3, so the selection is
        // sampled at scattered places. The record is the same for all of them, so any difference
        // between cells comes from the selection alone. A cell that nothing claims is stored as 0.
        std::vector<uint16_t> out;
        for (int32_t x = 0; x < cells; ++x) {
            cell_desc_t desc{};
            out.push_back(worldgen_stratum_pick(worldgen, &r, x * 7, 3, -x * 5, &desc) ? cell_word_block(desc.word)
                                                                                       : 0);
        }
        return out;
    }

    // Written only by make_logged(). After a plain make() it still holds the text of the previous
    // logged run.
    std::string log_;
};

TEST_F(Worldgen, AnEmptyDefinitionGivesAGeneratorThatLeavesEverythingEmpty) {
    definition("{}");
    start();
    WorldgenPtr worldgen = make_logged();
    ASSERT_NE(worldgen, nullptr);
    EXPECT_NE(log_.find("[I][Worldgen] Loading worldgen 'x:worldgen/test'"), std::string::npos) << log_;
    // This summary is written at debug level, which is why the generator is made through
    // make_logged().
    EXPECT_NE(log_.find("[D][Worldgen] Loaded worldgen 'x:worldgen/test' (0 solid, 0 fluid, 0 gas strata, 0 channels, "
                        "per-cell off, selection off, layers off)"),
              std::string::npos)
        << log_;
    // 16 is the sea level used when the definition gives none.
    EXPECT_EQ(worldgen->sea_level, 16.0);
    EXPECT_EQ(worldgen->solid_count + worldgen->fluid_count + worldgen->gas_count + worldgen->carver_count, 0u);
    for (noise_t *channel : worldgen->channels) {
        EXPECT_EQ(channel, nullptr);
    }
    EXPECT_EQ(worldgen->selection_noise, nullptr);
    EXPECT_EQ(worldgen->rivers, nullptr);
    EXPECT_EQ(worldgen->surface_height, nullptr);
    EXPECT_EQ(worldgen->uses, 0u);
    EXPECT_EQ(worldgen->seed, 1234u);
    cell_desc_t desc{};
    const worldgen_eval_t r = record();
    EXPECT_FALSE(worldgen_stratum_pick(worldgen.get(), &r, 0, 0, 0, &desc));
    // The array starts at 9 so that a call that wrote nothing would be noticed: the sum would then
    // be 36 and not 0.
    double noise[4] = {9, 9, 9, 9};
    worldgen_column_noise(worldgen.get(), 10, 20, noise);
    EXPECT_EQ(noise[0] + noise[1] + noise[2] + noise[3], 0.0);
    // Without a selection noise the table is the identity.
    EXPECT_EQ(worldgen->selection_table[0], 0.0f);
    // Entry i of the identity table holds i / 4096, so entry 2048 gives 0.5.
    EXPECT_EQ(worldgen->selection_table[2048], 0.5f);
    EXPECT_EQ(worldgen->selection_table[4096], 1.0f);

    // A root that is not an object has no parts either.
    definition("[1, 2]");
    reload();
    EXPECT_NE(make(), nullptr);
}

TEST_F(Worldgen, AMissingDefinitionIsAnError) {
    // The content starts without any definition file, so the failed lookup is the case under test.
    // A null key takes the same path and is logged as '(none)'.
    start();
    log_capture_begin();
    EXPECT_EQ(worldgen_create("x:worldgen/none", 1, 0), nullptr);
    EXPECT_EQ(worldgen_create(nullptr, 1, 0), nullptr);
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("[E][Worldgen] Worldgen definition 'x:worldgen/none' not found"), std::string::npos) << log;
    EXPECT_NE(log.find("[E][Worldgen] Worldgen definition '(none)' not found"), std::string::npos) << log;
    // The entry points accept a null generator: destroying it does nothing, its empty block is 0,
    // and the column noise is still written, as zeros.
    worldgen_destroy(nullptr);
    EXPECT_EQ(worldgen_empty_def(nullptr), 0);
    double noise[4] = {9, 9, 9, 9};
    worldgen_column_noise(nullptr, 1, 2, noise);
    EXPECT_EQ(noise[0] + noise[1] + noise[2] + noise[3], 0.0);
}

TEST_F(Worldgen, ABadPartDegradesAndTheRestStands) {
    block("stone");
    block("sand");
    block("water", R"({"properties": {"melting_point": 273.15, "boiling_point": 373.15}})");
    block("air", R"({"properties": {"melting_point": 50, "boiling_point": 80}})");
    // Good and bad parts stand side by side, so each refusal can be checked against neighbours
    // that must survive it. Two of the four solids go, one for a condition that does not parse and
    // one for having none. One of the two carvers goes because variable names are case-sensitive.
    definition(R"({
        "surface": {"sea_level": 40, "continental_amplitude": 30},
        "noise_pipeline": {
            "continentalness": {"frequency": 0.002},
            "ore": {"noise_type": "Cellular"},
            "ridge": {"per_column": true},
            "depth": {},
            "9lives": {}
        },
        "strata": {
            "solids": [
                {"condition": "depth > 0 && ore > 0.5", "block": "x:stone"},
                {"condition": "depth >", "block": "x:stone"},
                {"block": "x:stone"},
                {"condition": "depth > -2", "layers": [{"block": "x:sand", "height": 8}, {"block": "x:stone"}]}
            ],
            "fluids": [{"condition": "current_y < sea_level", "block": "x:water"}],
            "gases": [{"condition": "1", "block": "x:air", "in_climate": ["x:climates/warm", 5]}]
        },
        "carvers": [
            {"condition": "tunnels > 0.8", "fill": "x:water"},
            {"condition": "Tunnels > 0.8"}
        ]
    })");
    start();
    WorldgenPtr worldgen = make_logged();
    ASSERT_NE(worldgen, nullptr);
    // Positions in the messages count from 1. The text "depth >" has seven characters, so a value
    // missing at its end is reported at position 8, while the unknown name 'Tunnels' is found at
    // position 1.
    const char *lines[] = {
        "[W][Worldgen] Ignoring noise channel 'depth': that name is a derived variable, not a noise layer",
        "[W][Worldgen] Ignoring noise channel '9lives': not a legal identifier, or the channel limit (32) is reached",
        "[W][Worldgen] Bad worldgen expression near '' in \"depth >\": the text ends where a value is expected "
        "(x:worldgen/test, position 8)",
        "[W][Worldgen] Skipping worldgen stratum with bad condition 'depth >'",
        "[W][Worldgen] Skipping worldgen stratum with bad condition '(none)'",
        "[W][Worldgen] Bad worldgen expression near 'Tunnels > 0.8' in \"Tunnels > 0.8\": an unknown variable "
        "(x:worldgen/test, position 1)",
        "[W][Worldgen] Skipping carver with bad condition 'Tunnels > 0.8'",
        "[D][Worldgen] Loaded worldgen 'x:worldgen/test' (2 solid, 1 fluid, 1 gas strata, 2 channels, per-cell on, "
        "selection off, layers on)",
    };
    // Counting exactly one match catches a warning that is repeated as well as one that is absent.
    for (const char *line : lines) {
        EXPECT_EQ(test_count_of(log_, line), 1u) << line << "\n" << log_;
    }
    EXPECT_EQ(worldgen->sea_level, 40.0);
    EXPECT_EQ(worldgen->carver_count, 1u);
    EXPECT_TRUE(worldgen->carvers[0].has_fill);
    EXPECT_EQ(worldgen->gases[0].climate_count, 1) << "non-string climate ids are skipped";
    EXPECT_EQ(worldgen->gases[0].climates[0], intern_get("x:climates/warm"));
    EXPECT_TRUE(worldgen->climates);
    // The built-in variables take the indices 0 to 16, so custom channels start at 17 in the order
    // they are accepted. The refused 'depth' and '9lives' use up no index.
    EXPECT_EQ(worldgen_vars_find(worldgen->vars, "ore"), 17);
    EXPECT_EQ(worldgen_vars_find(worldgen->vars, "ridge"), 18);
    // The mask has one bit per variable index. Only ridge asked for per_column, so bit 18 is set
    // and bit 17, for ore, is not.
    EXPECT_EQ(worldgen->per_column_mask, uint64_t{1} << 18);
    EXPECT_NE(worldgen->channels[WORLDGEN_VAR_CONTINENTALNESS], nullptr);
    EXPECT_EQ(worldgen->channels[WORLDGEN_VAR_CONTINENTALNESS]->frequency, 0.002f);
    EXPECT_EQ(worldgen->channels[17]->noise_type, NOISE_TYPE_CELLULAR);
    // depth and ore from the first stratum, current_y and sea_level from the fluid, tunnels from the carver
    EXPECT_EQ(worldgen->uses, (1u << 0) | (1u << 2) | (1u << 3) | (1u << 10) | (1u << 17));

    // The picks follow: stone where the ore channel is high below the surface, layers elsewhere underground,
    // water below sea level above ground, air only in its climate.
    worldgen_eval_t r = record();
    // With depth 5 and ore 0.9 the first solid's condition holds, so the layered solid after it is
    // not reached.
    r.values[WORLDGEN_VAR_DEPTH] = 5;
    r.values[17] = 0.9;
    cell_desc_t desc{};
    ASSERT_TRUE(worldgen_stratum_pick(worldgen.get(), &r, 1, 2, 3, &desc));
    EXPECT_EQ(cell_word_block(desc.word), index("stone"));
    // At 0.1 the ore condition fails and the next solid, depth > -2, claims the cell. Sand, its
    // bottom layer, becomes the main word, and the stone above it is the single run counted in
    // strata_count.
    r.values[17] = 0.1;
    ASSERT_TRUE(worldgen_stratum_pick(worldgen.get(), &r, 1, 2, 3, &desc));
    EXPECT_EQ(cell_word_block(desc.word), index("sand"));
    EXPECT_EQ(desc.strata_count, 1);
    // A depth of -5 fails both solids, which hands the cell to the fluids.
    r.values[WORLDGEN_VAR_DEPTH] = -5;
    r.values[WORLDGEN_VAR_CURRENT_Y] = 30;
    // The condition is evaluated on the record, which starts out as zeros. The sea level has to be
    // put in by hand, or 30 < sea_level would compare with 0 and fail.
    r.values[WORLDGEN_VAR_SEA_LEVEL] = 40;
    ASSERT_TRUE(worldgen_stratum_pick(worldgen.get(), &r, 1, 2, 3, &desc));
    EXPECT_EQ(cell_word_block(desc.word), index("water"));
    EXPECT_EQ(cell_word_phase(desc.word), CELL_PHASE_LIQUID);
    EXPECT_EQ(cell_word_fill(desc.word), CELL_FILL_FULL);
    // 50 is above the sea level of 40, so the water stratum fails too and only the gas is left to
    // decide.
    r.values[WORLDGEN_VAR_CURRENT_Y] = 50;
    EXPECT_FALSE(worldgen_stratum_pick(worldgen.get(), &r, 1, 2, 3, &desc)) << "no climate: the air stratum is skipped";
    r.climate = intern_get("x:climates/cold");
    EXPECT_FALSE(worldgen_stratum_pick(worldgen.get(), &r, 1, 2, 3, &desc));
    r.climate = intern_get("x:climates/warm");
    ASSERT_TRUE(worldgen_stratum_pick(worldgen.get(), &r, 1, 2, 3, &desc));
    EXPECT_EQ(cell_word_block(desc.word), index("air"));
    // The ambient 288.15 K lies far above the air's boiling point of 80 K, so the picked word is a
    // gas.
    EXPECT_EQ(cell_word_phase(desc.word), CELL_PHASE_GAS);
}

TEST_F(Worldgen, SeaLevelAndSurfaceNumbers) {
    start();
    // "sea_level" wins over "level" when it is a number: 12.5 is taken and not 40. A value of the
    // wrong type counts as absent, so "high" falls through to the level of -3. A surface that is
    // not an object leaves the default of 16.
    const struct {
        const char *json;
        double sea_level;
    } cases[] = {
        {R"({"surface": {"level": 40}})", 40},
        {R"({"surface": {"level": 40, "sea_level": 12.5}})", 12.5},
        {R"({"surface": {"sea_level": "high", "level": -3}})", -3},
        {R"({"surface": 5})", 16},
    };
    for (const auto &c : cases) {
        definition(c.json);
        reload();
        WorldgenPtr worldgen = make();
        ASSERT_NE(worldgen, nullptr);
        EXPECT_EQ(worldgen->sea_level, c.sea_level) << c.json;
    }
}

TEST_F(Worldgen, ChannelsTakeTheirSeedsAndNames) {
    // These four names are known to the generator and take no custom index. Together with the loop
    // below, the pipeline asks for one custom channel more than fits.
    std::string pipeline =
        R"("continentalness": {}, "tunnels": {}, "caverns": {"per_column": true}, "block_selection": {})";
    // With 17 built-in variables and a limit of 32 there is room for 15 custom channels, c1 to
    // c15, at indices 17 to 31. c16 is the one refused.
    for (int i = 1; i <= 16; ++i) {
        pipeline += ", \"c" + std::to_string(i) + "\": {" + (i == 3 ? R"("per_column": true)" : "") + "}";
    }
    definition(R"({"noise_pipeline": {)" + pipeline + "}}");
    start();
    // The two halves of the seed differ, so the checks below show which half is used: the channel
    // seeds are built from the low 32 bits, 0x89abcdef.
    const uint64_t seed = 0x0123456789abcdefull;
    WorldgenPtr worldgen = make_logged(seed);
    ASSERT_NE(worldgen, nullptr);
    EXPECT_EQ(test_count_of(
                  log_, "Ignoring noise channel 'c16': not a legal identifier, or the channel limit (32) is reached"),
              1u)
        << log_;
    EXPECT_EQ(worldgen_vars_count(worldgen->vars), 32u);
    // A built-in channel's seed is the low half of the world seed XORed with a constant of its
    // own. Tunnels adds none and gets the low half unchanged. Changing a constant would change the
    // terrain of every existing seed.
    EXPECT_EQ(worldgen->channels[WORLDGEN_VAR_CONTINENTALNESS]->seed, static_cast<int32_t>(0x89abcdefu ^ 0x1a2b3c4du));
    EXPECT_EQ(worldgen->channels[WORLDGEN_VAR_TUNNELS]->seed, static_cast<int32_t>(0x89abcdefu));
    EXPECT_EQ(worldgen->selection_noise->seed, static_cast<int32_t>(0x89abcdefu ^ 0x51ed2701u));
    // Custom channels mix in a hash of their name instead of their index, so reordering them in
    // the definition leaves their seeds as they were.
    EXPECT_EQ(worldgen->channels[17]->seed, static_cast<int32_t>(static_cast<uint32_t>(seed ^ string_hash("c1"))));
    // c3 is the third custom channel, so its bit is 17 + 2 = 19. Caverns sets per_column as well,
    // but being built in it adds no bit.
    EXPECT_EQ(worldgen->per_column_mask, uint64_t{1} << 19) << "per_column counts on custom channels only";
    EXPECT_EQ(worldgen->channels[WORLDGEN_VAR_EROSION], nullptr);

    // The climate entry reads temperature, humidity, continentalness and erosion, in that order.
    definition(R"({"noise_pipeline": {"temperature": {"frequency": 0.02}, "humidity": {"noise_type": "Perlin"},
                   "continentalness": {"noise_type": "Value"}, "erosion": {"noise_type": "ValueCubic"}}})");
    reload();
    worldgen = make(seed);
    // The sample points include a fraction and a negative value, and z differs from x, so swapped
    // or rounded coordinates would show.
    for (double x : {0.0, 123.0, -4567.5}) {
        double noise[4];
        worldgen_column_noise(worldgen.get(), x, -x * 2, noise);
        // The four channels differ in frequency or noise type as well as in seed, so two entries
        // written in the wrong order would not go unnoticed.
        const uint32_t slots[4] = {WORLDGEN_VAR_TEMPERATURE, WORLDGEN_VAR_HUMIDITY, WORLDGEN_VAR_CONTINENTALNESS,
                                   WORLDGEN_VAR_EROSION};
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(noise[c],
                      noise_get(worldgen->channels[slots[c]], static_cast<float>(x), 0.0f, static_cast<float>(-x * 2)));
        }
    }

    // Seeds that differ only above bit 31 share every channel but not the selection table.
    definition(R"({"noise_pipeline": {"temperature": {}, "block_selection": {"frequency": 0.05}}})");
    reload();
    // Adding 7 << 40 leaves the low 32 bits at 0x1234, and those are the bits the channel seeds
    // are made from.
    WorldgenPtr low = make(0x1234), high = make(0x1234 + (uint64_t{7} << 40));
    for (double x : {3.0, 300.0, -9000.0}) {
        double a[4], b[4];
        worldgen_column_noise(low.get(), x, x, a);
        worldgen_column_noise(high.get(), x, x, b);
        // Only entry 0, the temperature, is compared, because it is the only one of the four
        // climate channels that this definition has.
        EXPECT_EQ(a[0], b[0]);
    }
    EXPECT_NE(std::vector<float>(low->selection_table, low->selection_table + WORLDGEN_SELECTION_TABLE_SIZE),
              std::vector<float>(high->selection_table, high->selection_table + WORLDGEN_SELECTION_TABLE_SIZE));
    // The table is a distribution: it rises from 0 to 1.
    for (uint32_t i = 1; i < WORLDGEN_SELECTION_TABLE_SIZE; ++i) {
        // Rising without a break is what makes the table usable as a cumulative distribution: a
        // larger noise value must never map to a smaller selection.
        ASSERT_GE(low->selection_table[i], low->selection_table[i - 1]);
    }
    EXPECT_EQ(low->selection_table[0], 0.0f);
    EXPECT_EQ(low->selection_table[4096], 1.0f);
}

TEST_F(Worldgen, TheSurfaceHeightReadsOnlyWhatExistsBeforeTheSurface) {
    start();
    // "uses" has one bit per variable index, and "linear" means that no expression was kept.
    // Tunnels and the plain ridge are not available for a column alone, so they warn and leave no
    // bit, yet their expressions stay. River_level (16) and a per_column ridge (17) are allowed.
    // Text that does not parse, or a height that is a number, leaves the linear model.
    const struct {
        const char *json;
        bool warns;
        uint64_t uses;
        bool linear;
    } cases[] = {
        {R"({"surface": {"height": "sea_level + 10 * continentalness + tunnels"}})", true, (1u << 3) | (1u << 5),
         false},
        {R"({"noise_pipeline": {"ridge": {"per_column": true}}, "surface": {"height": "ridge * 3 + river_level"}})",
         false, (1u << 17) | (1u << 16), false},
        {R"({"noise_pipeline": {"ridge": {}}, "surface": {"height": "ridge"}})", true, 0, false},
        {R"({"surface": {"height": "sea_level +"}})", false, 0, true},
        {R"({"surface": {"height": 5}})", false, 0, true},
    };
    for (const auto &c : cases) {
        definition(c.json);
        reload();
        log_capture_begin();
        WorldgenPtr worldgen = make();
        const std::string log = log_capture_end();
        ASSERT_NE(worldgen, nullptr) << c.json;
        // The search result is compared with the flag, so the warning must be present in the cases
        // that expect it and absent in the others.
        EXPECT_EQ(log.find("Surface height expression reads a variable that is not available before the surface "
                           "exists (a derived variable, or a channel that is not \"per_column\"); it will sample 0") !=
                      std::string::npos,
                  c.warns)
            << c.json << "\n"
            << log;
        EXPECT_EQ(worldgen->uses, c.uses) << c.json;
        EXPECT_EQ(worldgen->surface_height == nullptr, c.linear) << c.json;
    }

    // The same broken text as in the table above, now to check its own warning, which the loop
    // does not look for.
    definition(R"({"surface": {"height": "sea_level +"}})");
    reload();
    log_capture_begin();
    WorldgenPtr bad = make();
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("[W][Worldgen] Bad surface height expression 'sea_level +', using linear model"),
              std::string::npos)
        << log;

    // A division by zero and a stack too deep are values of the language, not errors: the expression stays the
    // surface height (with a warning), and only the division is 0.
    definition(R"json({"surface": {"sea_level": 30,
                                   "height": "sea_level + 10 + spline(0.5, 0, 0, 1, 10) + 7/0 + floor(-1.5)"}})json");
    reload();
    log_capture_begin();
    WorldgenPtr by_zero = make();
    const std::string by_zero_log = log_capture_end();
    ASSERT_NE(by_zero, nullptr);
    EXPECT_NE(by_zero->surface_height, nullptr) << by_zero_log;
    EXPECT_EQ(by_zero_log.find("linear model"), std::string::npos) << by_zero_log;
    EXPECT_NE(by_zero_log.find("divides by zero; that division gives 0, near '/0 + floor(-1.5)'"), std::string::npos)
        << by_zero_log;
    // The sum is 30 + 10 + 5 + 0 - 2 = 43. The spline runs from 0 at 0 to 10 at 1 and gives 5
    // halfway, 7/0 counts as 0, and floor(-1.5) rounds down to -2.
    EXPECT_EQ(worldgen_surface_uncarved(by_zero.get(), 12, -7), 43.0);

    // The linear model and an expression, as the river lattice's height function sees them.
    definition(R"({"surface": {"sea_level": 30, "continental_amplitude": 20, "base_amplitude": 4},
                   "noise_pipeline": {"continentalness": {}, "base": {"noise_type": "Perlin"}}})");
    reload();
    WorldgenPtr linear = make();
    for (double x : {0.0, 77.0, -1234.0}) {
        const double c = noise_get(linear->channels[WORLDGEN_VAR_CONTINENTALNESS], static_cast<float>(x), 0,
                                   static_cast<float>(x / 2));
        const double b =
            noise_get(linear->channels[WORLDGEN_VAR_BASE], static_cast<float>(x), 0, static_cast<float>(x / 2));
        // The linear model is the sea level plus each noise times its amplitude, sampled at y = 0.
        // EXPECT_DOUBLE_EQ allows the last bits to differ, since the order of the additions may
        // not be the same.
        EXPECT_DOUBLE_EQ(worldgen_surface_uncarved(linear.get(), x, x / 2), 30 + 20 * c + 4 * b);
    }
    definition(R"({"surface": {"sea_level": 30, "height": "sea_level * 2 + river * 100"},
                   "rivers": {"density": 1, "min_level": -1000, "max_branches": 8}})");
    reload();
    WorldgenPtr expression = make();
    // The expression reads river, which stays 0 here, so the result is 30 * 2 = 60 wherever the
    // rivers run. The river lattice calls this function for its heights, so a value that depended
    // on rivers would go round in a circle.
    EXPECT_EQ(worldgen_surface_uncarved(expression.get(), 5, 5), 60.0) << "rivers never reach the uncarved surface";
    // Left uninitialised on purpose: the call below fills it before anything is read.
    worldgen_eval_t r;
    worldgen_surface_record(expression.get(), 5, 5, true, &r);
    EXPECT_EQ(r.values[WORLDGEN_VAR_SEA_LEVEL], 30.0);
    double factor = 0, level = 0;
    const bool in = worldgen_river_sample(expression.get(), 5, 5, &factor, &level);
    // The check holds on either side of a river bank: inside, the record must carry the sampled
    // factor and level, and outside both must be 0.
    EXPECT_EQ(r.values[WORLDGEN_VAR_RIVER], in ? factor : 0.0);
    EXPECT_EQ(r.values[WORLDGEN_VAR_RIVER_LEVEL], in ? level : 0.0);
}

TEST_F(Worldgen, LayersStackFromTheBottomWithFillers) {
    block("sand");
    block("dirt");
    block("snow");
    start();
    // A cell is divided into 16 steps, and fills and tops are steps times 16, with 256 stored as
    // 255. Heights lose their fraction (2.9 becomes 2) and are kept within 1 to 16. The first
    // layer without a height takes what the others leave: with 10 and two open layers that is 16 -
    // 10 - 1 = 5, and the last one gets 1.
    const struct {
        const char *layers;
        std::vector<uint8_t> heights;
        uint8_t fill;                     // of the main word
        std::vector<uint8_t> tops;        // of the strata runs
        std::vector<const char *> blocks; // main, then runs
    } cases[] = {
        {R"([{"block": "x:sand", "height": 4}, {"block": "x:dirt", "height": 4}, {"block": "x:snow"}])",
         {4, 4, 8},
         64,
         {128, 255},
         {"sand", "dirt", "snow"}},
        {R"([{"block": "x:sand", "height": 4}, {"block": "x:none", "height": 4}, {"block": "x:snow"}])",
         {4, 4, 8},
         128,
         {255},
         {"sand", "snow"}},
        {R"([{"block": "x:none", "height": 3}, {"block": "x:dirt", "height": 2.9}, {"block": "x:snow", "height": 40}])",
         {3, 2, 16},
         80,
         {255},
         {"dirt", "snow"}},
        {R"([{"block": "x:sand", "height": 10}, {"block": "x:dirt"}, {"block": "x:snow"}])",
         {10, 5, 1},
         160,
         {240, 255},
         {"sand", "dirt", "snow"}},
        {R"([{"block": "x:sand", "height": 16}, {"block": "x:dirt"}])", {16, 1}, 255, {255}, {"sand", "dirt"}},
        {R"([{"block": "x:sand", "height": 0}, 7, {"block": "x:dirt", "height": 2}])",
         {1, 13, 2},
         224,
         {255},
         {"sand", "dirt"}},
    };
    for (const auto &c : cases) {
        definition(std::string(R"({"strata": {"solids": [{"condition": "1", "layers": )") + c.layers + "}]}}");
        reload();
        WorldgenPtr worldgen = make();
        ASSERT_EQ(worldgen->solid_count, 1u) << c.layers;
        const worldgen_stratum_t &s = worldgen->solids[0];
        ASSERT_EQ(s.layer_count, static_cast<int32_t>(c.heights.size())) << c.layers;
        // The heights stored at load still include layers whose block is unknown. Such layers
        // disappear only when a cell is picked, and then the layer below grows over them: sand 4
        // plus an unknown 4 fill 8 * 16 = 128. An unknown layer at the bottom goes to the one
        // above: (3 + 2) * 16 = 80.
        for (size_t i = 0; i < c.heights.size(); ++i) {
            EXPECT_EQ(s.layers[i].height, c.heights[i]) << c.layers << " layer " << i;
        }
        EXPECT_TRUE(worldgen->layers);
        const worldgen_eval_t r = record();
        cell_desc_t desc{};
        ASSERT_TRUE(worldgen_stratum_pick(worldgen.get(), &r, 0, 0, 0, &desc)) << c.layers;
        EXPECT_EQ(cell_word_block(desc.word), index(c.blocks[0])) << c.layers;
        EXPECT_EQ(cell_word_fill(desc.word), c.fill) << c.layers;
        ASSERT_EQ(desc.strata_count, c.tops.size()) << c.layers;
        for (size_t i = 0; i < c.tops.size(); ++i) {
            // The expected blocks begin with the main word, so run i is compared with entry i + 1.
            EXPECT_EQ(desc.strata[i].block, index(c.blocks[i + 1])) << c.layers;
            EXPECT_EQ(desc.strata[i].top, c.tops[i]) << c.layers;
            EXPECT_EQ(desc.strata[i].phase, CELL_PHASE_SOLID);
        }
    }
    // Only the first 16 layers are read; a stratum whose layers all pick nothing claims nothing.
    std::string many;
    for (int i = 0; i < 20; ++i) {
        many += std::string(many.empty() ? "" : ", ") + R"({"block": "x:sand", "height": 1})";
    }
    definition(R"({"strata": {"solids": [{"condition": "1", "layers": [)" + many +
               R"(]}, {"condition": "1", "layers": [{"block": "x:none"}]}]}})");
    reload();
    WorldgenPtr worldgen = make();
    EXPECT_EQ(worldgen->solids[0].layer_count, 16);
    EXPECT_EQ(worldgen->solids[1].layer_count, 1);
    // A single layer without a height takes all 16 steps, even though its block is unknown.
    EXPECT_EQ(worldgen->solids[1].layers[0].height, 16);
}

TEST_F(Worldgen, TagsResolveRecursivelyWithinTheirLimits) {
    block("a");
    block("b");
    // The tag lists itself after one real block, so each level of nesting adds one more "a" until
    // the depth limit ends it.
    tag("loop", R"("x:a", "#x:loop")");
    // The unknown block and the number are skipped, and the missing tag inside "inner" adds
    // nothing. The second "x:b" is kept, which gives a, b, b: a block reached twice is a candidate
    // twice.
    tag("pair", R"("x:a", "x:b", "#x:inner", "x:unknown", 5)");
    tag("inner", R"("x:b", "#x:missing")");
    std::string fan = R"("x:a")";
    for (int i = 0; i < 60; ++i) {
        fan += R"(, "#x:fan")";
    }
    tag("fan", fan);
    definition(R"({"strata": {"solids": [
        {"condition": "1", "block": "#x:loop"},
        {"condition": "1", "block": "#x:pair"},
        {"condition": "1", "block": "#x:missing"},
        {"condition": "1", "block": "#nocolon"},
        {"condition": "1", "block": "#x:"},
        {"condition": "1", "block": "x:unknown"},
        {"condition": "1"},
        {"condition": "1", "block": "#x:fan"}
    ]}})");
    start();
    WorldgenPtr worldgen = make_logged();
    ASSERT_NE(worldgen, nullptr);
    // A block that does not resolve leaves its stratum in place, unlike a bad condition, which
    // removes it. The indices below rely on this.
    ASSERT_EQ(worldgen->solid_count, 8u);
    const auto blocks = [&](uint64_t i) {
        std::vector<uint16_t> out;
        const worldgen_candidates_t &list = worldgen->solids[i].candidates;
        for (int32_t k = 0; k < list.count; ++k) {
            out.push_back(cell_word_block(list.words[k]));
        }
        return out;
    };
    const uint16_t a = index("a"), b = index("b");
    EXPECT_EQ(blocks(0), std::vector<uint16_t>(8, a)) << "met once at each depth 0..7";
    EXPECT_EQ(test_count_of(log_, "[W][Worldgen] Tag '#x:loop' nested too deep (cycle?), ignoring"), 1u) << log_;
    EXPECT_EQ(blocks(1), (std::vector<uint16_t>{a, b, b}));
    // Strata 2 to 6 are a missing tag, two malformed tag names, an unknown block and no block at
    // all. Each ends with the single candidate 0, so their lists are never left empty.
    for (uint64_t i = 2; i <= 6; ++i) {
        EXPECT_EQ(blocks(i), std::vector<uint16_t>{0}) << "nothing resolves: one empty candidate, stratum " << i;
    }
    EXPECT_EQ(worldgen->solids[6].candidates.source, nullptr);
    EXPECT_STREQ(worldgen->solids[2].candidates.source, "#x:missing");
    // A tag that lists itself sixty times stops at the read limit instead of reading 60^8 files.
    EXPECT_LE(blocks(7).size(), WORLDGEN_TAG_READS_MAX);
    // The first descent alone reads one "x:a" at each of the 8 allowed depths before the read
    // limit can matter.
    EXPECT_GE(blocks(7).size(), 8u);
    EXPECT_NE(log_.find("Candidates of '#x:fan' in worldgen 'x:worldgen/test' cut at"), std::string::npos) << log_;
    // Selection is on because some lists have several candidates, although the definition has no
    // selection noise.
    EXPECT_TRUE(worldgen->selection);
}

TEST_F(Worldgen, PicksFollowFiltersWeightsAndTheEqualisedSelection) {
    block("hot", R"({"generation": {"temperature": [0.5, 1]}})");
    block("cold", R"({"generation": {"temperature": [-1, -0.5], "in_climate": "x:climates/tundra"}})");
    block("light", R"({"generation": {"weight": 1}})");
    block("heavy", R"({"generation": {"weight": 3}})");
    block("weightless", R"({"generation": {"weight": 0}})");
    tag("climate", R"("x:hot", "x:cold")");
    tag("weighted", R"("x:light", "x:heavy")");
    tag("even", R"("x:light", "x:weightless")");
    // One generator serves the three checks: current_y in the record decides which stratum, and so
    // which tag, is picked from.
    definition(R"({"noise_pipeline": {"block_selection": {"frequency": 0.3}},
        "strata": {"solids": [
            {"condition": "current_y == 0", "block": "#x:climate"},
            {"condition": "current_y == 1", "block": "#x:weighted"},
            {"condition": "current_y == 2", "block": "#x:even"}
        ]}})");
    start();
    WorldgenPtr worldgen = make();
    ASSERT_NE(worldgen, nullptr);
    EXPECT_TRUE(worldgen->solids[0].candidates.filtered);
    EXPECT_EQ(worldgen->uses, (uint64_t{1} << 0) | (uint64_t{1} << 8)) << "the filters' temperature bounds";
    EXPECT_TRUE(worldgen->selection);

    const auto count = [](const std::vector<uint16_t> &cells, uint16_t block) {
        return static_cast<size_t>(std::count(cells.begin(), cells.end(), block));
    };
    const uint16_t hot = index("hot"), cold = index("cold");
    worldgen_eval_t r = record();
    // 0.8 lies only within the range of "hot", so the selection has nothing left to choose and all
    // 400 cells agree.
    r.values[WORLDGEN_VAR_TEMPERATURE] = 0.8;
    EXPECT_EQ(count(row(worldgen.get(), r), hot), 400u);
    r.values[WORLDGEN_VAR_TEMPERATURE] = -0.8;
    const std::vector<uint16_t> mixed = row(worldgen.get(), r);
    // Two candidates of equal weight should get about 200 of the 400 cells each. The bound of 120
    // leaves room for the noise being uneven over so small a sample.
    EXPECT_GT(count(mixed, hot), 120u) << "cold needs its climate, so nothing matches and both take part";
    EXPECT_GT(count(mixed, cold), 120u);
    // With the climate set, "cold" meets both its filters at -0.8, while "hot" still fails on
    // temperature.
    r.climate = intern_get("x:climates/tundra");
    EXPECT_EQ(count(row(worldgen.get(), r), cold), 400u);
    // 0 falls between the two ranges, and NaN lies in no range because comparisons with it are
    // false. Both must end in the same fallback and not in an empty cell.
    for (double t : {0.0, static_cast<double>(NAN)}) {
        r.values[WORLDGEN_VAR_TEMPERATURE] = t; // nothing matches: every candidate takes part
        const std::vector<uint16_t> cells = row(worldgen.get(), r);
        EXPECT_GT(count(cells, hot), 120u) << t;
        EXPECT_GT(count(cells, cold), 120u) << t;
    }

    // The equalised selection gives each candidate its weight's share.
    r.values[WORLDGEN_VAR_CURRENT_Y] = 1;
    std::vector<uint16_t> cells;
    for (int32_t z = 0; z < 40; ++z) {
        for (int32_t x = 0; x < 100; ++x) {
            cell_desc_t desc{};
            worldgen_stratum_pick(worldgen.get(), &r, x * 11, z * 13, 5, &desc);
            cells.push_back(cell_word_block(desc.word));
        }
    }
    const double heavy = static_cast<double>(count(cells, index("heavy"))) / cells.size();
    // Weights 1 and 3 give "heavy" 3 / (1 + 3) = 0.75 of the cells. Without the equalising table,
    // noise that gathers around its middle would distort that share.
    EXPECT_NEAR(heavy, 0.75, 0.06);
    r.values[WORLDGEN_VAR_CURRENT_Y] = 2;
    // The cells of the weighted run must go first, or they would be counted in the total of this
    // one.
    cells.clear();
    for (int32_t z = 0; z < 40; ++z) {
        for (int32_t x = 0; x < 100; ++x) {
            cell_desc_t desc{};
            worldgen_stratum_pick(worldgen.get(), &r, x * 11, z * 13, 5, &desc);
            cells.push_back(cell_word_block(desc.word));
        }
    }
    // With the 0 counted as 1 the share is 1 / (1 + 1) = 0.5. Taken literally, the block would
    // never be picked.
    EXPECT_NEAR(static_cast<double>(count(cells, index("weightless"))) / cells.size(), 0.5, 0.06)
        << "a weight of 0 counts as 1";
}

// A selection channel on a lattice: every pick reads the interpolated value, exact at the lattice points, and the
// equalisation table is built from interpolated values, so the values still spread evenly over [0, 1] and the
// weights still mean what they say. A spacing the lattice does not take is refused with a warning.
TEST_F(Worldgen, ALatticeSelectionIsExactAtItsPointsAndKeepsTheWeights) {
    block("light", R"({"generation": {"weight": 1}})");
    block("heavy", R"({"generation": {"weight": 3}})");
    tag("weighted", R"("x:light", "x:heavy")");
    definition(R"({"noise_pipeline": {"block_selection": {"frequency": 0.3, "lattice": 4}},
        "strata": {"solids": [{"condition": "current_y < 1000", "block": "#x:weighted"}]}})");
    start();
    WorldgenPtr worldgen = make();
    ASSERT_NE(worldgen, nullptr);
    ASSERT_EQ(worldgen->selection_lattice, 4);
    const worldgen_t *w = worldgen.get();
    // The coordinates are multiples of the spacing 4, negative ones included, so no interpolation
    // takes place and the value must equal the direct sample exactly.
    for (const auto &[x, y, z] : {std::tuple{0, 0, 0}, {8, -4, 12}, {-64, 100, 4}}) {
        EXPECT_EQ(worldgen_selection_at(w, x, y, z),
                  worldgen_selection_equalise(w, noise_get(w->selection_noise, static_cast<float>(x),
                                                           static_cast<float>(y), static_cast<float>(z))));
    }
    double sum = 0.0;
    size_t low = 0, heavy = 0, cells = 0, differs = 0;
    for (int32_t z = 0; z < 40; ++z) {
        for (int32_t x = 0; x < 100; ++x) {
            // These steps hit lattice points only now and then: all three coordinates are
            // multiples of 4 when x leaves remainder 1 and z leaves remainder 2 on division by 4.
            // That is 25 * 10 = 250 of the 4000 cells, so most of them test interpolated values.
            const int32_t cx = x * 11 + 1, cy = z * 13 + 2, cz = 5 - x;
            const double v = worldgen_selection_at(w, cx, cy, cz);
            ASSERT_GE(v, 0.0);
            ASSERT_LE(v, 1.0);
            sum += v;
            low += v < 0.25;
            differs += v != worldgen_selection_equalise(w, noise_get(w->selection_noise, static_cast<float>(cx),
                                                                     static_cast<float>(cy), static_cast<float>(cz)));
            cell_desc_t desc{};
            // current_y is 0 in a fresh record, so the condition current_y < 1000 holds for every
            // cell.
            worldgen_eval_t r = record();
            worldgen_stratum_pick(w, &r, cx, cy, cz, &desc);
            heavy += cell_word_block(desc.word) == index("heavy");
            ++cells;
        }
    }
    // Values spread evenly over [0, 1] have a mean of 0.5 and a quarter of them below 0.25. The
    // second check catches a distribution that is symmetric but bunched in the middle, which the
    // mean alone would let through.
    EXPECT_NEAR(sum / cells, 0.5, 0.04);
    EXPECT_NEAR(static_cast<double>(low) / cells, 0.25, 0.04);
    EXPECT_NEAR(static_cast<double>(heavy) / cells, 0.75, 0.06);
    EXPECT_GT(differs, cells / 2) << "between its points the value is interpolated";

    definition(R"({"noise_pipeline": {"block_selection": {"lattice": 3}}})");
    reload();
    WorldgenPtr odd = make_logged();
    ASSERT_NE(odd, nullptr);
    // A refused spacing gives 0, so the channel is used without a lattice and the generator is
    // still created.
    EXPECT_EQ(odd->selection_lattice, 0);
    EXPECT_NE(log_.find("Ignoring 'lattice' 3 of noise channel 'block_selection': it must be 1, 2, 4, 8 or 16"),
              std::string::npos)
        << log_;
}

TEST_F(Worldgen, StrataClaimCellsInOrderAndTakeTheAmbientPhase) {
    block("stone");
    block("water", R"({"properties": {"melting_point": 273.15, "boiling_point": 373.15}})");
    block("air", R"({"properties": {"melting_point": 50, "boiling_point": 80}})");
    block("glass", R"({"kind": "modeled", "properties": {"melting_point": 100}})");
    // The conditions overlap on purpose: the fluid also holds where the solids do, and the gas
    // holds everywhere, so the results show that solids are tried before fluids and fluids before
    // gases.
    definition(R"({"strata": {
        "solids": [{"condition": "current_y < 0", "block": "x:stone"},
                   {"condition": "current_y == 5", "block": "x:nothing_here"},
                   {"condition": "current_y == 6", "block": "x:glass"}],
        "fluids": [{"condition": "current_y < 10", "block": "x:water"}],
        "gases": [{"condition": "1", "block": "x:air"}]}})");
    start();
    WorldgenPtr worldgen = make(1, index("air"));
    ASSERT_NE(worldgen, nullptr);
    EXPECT_EQ(worldgen_empty_def(worldgen.get()), index("air"));
    EXPECT_EQ(cell_word_phase(worldgen->empty_word), CELL_PHASE_GAS);
    EXPECT_EQ(cell_word_reserved(worldgen->empty_word), 255);
    // A block's own word carries its phase without any ambient being given: a liquid is stored
    // with a full fill, a solid with fill 0, and block 0 gives the word 0.
    EXPECT_EQ(worldgen_block_word(index("water")),
              cell_word_make(index("water"), 0, 0, 0, CELL_FILL_FULL, CELL_PHASE_LIQUID));
    EXPECT_EQ(worldgen_block_word(index("stone")), cell_word_make(index("stone"), 0, 0, 0, 0, CELL_PHASE_SOLID));
    EXPECT_EQ(worldgen_block_word(0), 0u);

    const struct {
        // Below the melting point a block is solid, between the two points liquid, and above the
        // boiling point a gas: water at 250, 300 and 400 K, air at 30 and 60 K. The modeled glass
        // stays solid at 5000 K despite its melting point of 100.
        double y, ambient;
        bool picked;
        const char *block;
        uint8_t phase;
    } cases[] = {
        {-1, 288.15, true, "stone", CELL_PHASE_SOLID},
        {3, 300, true, "water", CELL_PHASE_LIQUID},
        {3, 250, true, "water", CELL_PHASE_SOLID},
        {3, 400, true, "water", CELL_PHASE_GAS},
        {5, 300, false, nullptr, 0},
        {6, 5000, true, "glass", CELL_PHASE_SOLID},
        {20, 30, true, "air", CELL_PHASE_SOLID},
        {20, 60, true, "air", CELL_PHASE_LIQUID},
    };
    for (const auto &c : cases) {
        worldgen_eval_t r = record(c.ambient);
        r.values[WORLDGEN_VAR_CURRENT_Y] = c.y;
        cell_desc_t desc{};
        ASSERT_EQ(worldgen_stratum_pick(worldgen.get(), &r, 0, static_cast<int32_t>(c.y), 0, &desc), c.picked) << c.y;
        if (!c.picked) {
            continue; // the unresolved stratum claims the cell though the fluid below would apply
        }
        EXPECT_EQ(cell_word_block(desc.word), index(c.block)) << c.y;
        EXPECT_EQ(cell_word_phase(desc.word), c.phase) << c.y << " at " << c.ambient;
        if (c.phase == CELL_PHASE_LIQUID) {
            EXPECT_EQ(cell_word_fill(desc.word), CELL_FILL_FULL);
        }
    }
    // The pressure moves the boiling point: at a hundredth of an atmosphere water boils below 300 K.
    worldgen_eval_t thin = record(300);
    thin.values[WORLDGEN_VAR_CURRENT_Y] = 3;
    // 1013.25 is a hundredth of the standard 101325 Pa. The cases above left the pressure at 0 and
    // got the plain boiling point, so water at the same 300 K was liquid there.
    thin.pressure = 1013.25;
    cell_desc_t desc{};
    ASSERT_TRUE(worldgen_stratum_pick(worldgen.get(), &thin, 0, 3, 0, &desc));
    EXPECT_EQ(cell_word_phase(desc.word), CELL_PHASE_GAS);
    // The word 0 has no block, so no temperature may turn it into something else.
    EXPECT_EQ(worldgen_word_at_ambient(0, 300, 0), 0u);
}

// Each thread gets its own job, so the result vectors need no lock. Only the generator is shared.
struct PickJob {
    const worldgen_t *worldgen;
    std::vector<uint16_t> blocks;
};

// Has the signature thread_create expects. The argument stays owned by the caller and must live
// until the thread is joined, and the generator must have at least one carver.
void *pick_cells(void *arg) {
    PickJob *job = static_cast<PickJob *>(arg);
    worldgen_eval_t r{};
    r.values[WORLDGEN_VAR_AMBIENT_TEMPERATURE] = 288.15;
    for (int32_t i = 0; i < 500; ++i) {
        cell_desc_t desc{};
        // Each round appends two entries, first the stratum's main block and then the carver's
        // fill, and the reader depends on that pairing.
        job->blocks.push_back(worldgen_stratum_pick(job->worldgen, &r, i, 0, -i, &desc) ? cell_word_block(desc.word)
                                                                                        : 0);
        // The reference is not const although the generator is: a list that is still pending is
        // resolved in place by its first pick.
        worldgen_carver_t &carver = job->worldgen->carvers[0];
        job->blocks.push_back(cell_word_block(worldgen_candidates_pick(job->worldgen, &carver.fill, &r, i, 1, i)));
    }
    return nullptr;
}

TEST_F(Worldgen, ListsOfLaterBlocksResolveOnceWhenFirstPickedOnAnyThread) {
    block("stone");
    // "late" and "#x:later" do not exist yet when the generator is made, so their lists wait,
    // while the list for stone is complete at once.
    definition(R"({"strata": {"solids": [
            {"condition": "1", "layers": [{"block": "x:late", "height": 8}, {"block": "#x:later"}]},
            {"condition": "1", "block": "x:stone"}]},
        "carvers": [{"condition": "1", "fill": "x:late"}]})");
    start();
    WorldgenPtr worldgen = make();
    ASSERT_NE(worldgen, nullptr);
    EXPECT_EQ(worldgen->solids[0].layers[0].candidates.pending, 1);
    EXPECT_EQ(worldgen->solids[1].candidates.pending, 0);
    const uint64_t uses = worldgen->uses;

    // The blocks arrive after the generator was made.
    block("late", R"({"generation": {"depth": [0, 5]}})");
    block("later");
    tag("later", R"("x:later")");
    reload();
    const uint16_t late = index("late"), later = index("later");
    ASSERT_NE(late, 0);

    constexpr int kThreads = 8;
    // Fixed arrays keep the address given to each thread valid until it is joined. A vector that
    // grew could move the jobs while threads write to them.
    PickJob jobs[kThreads];
    thread_t *threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        jobs[t].worldgen = worldgen.get();
        // No pick has been made before the threads start, so they compete for the first resolution
        // of the lists.
        threads[t] = thread_create(pick_cells, &jobs[t]);
        ASSERT_NE(threads[t], nullptr);
    }
    for (int t = 0; t < kThreads; ++t) {
        // The join comes before the job's vector is read, because the thread appends to it until
        // it returns.
        ASSERT_TRUE(thread_join(threads[t], nullptr));
        // Entries come in pairs, hence the step of 2. "late" is the bottom layer and also the
        // carver's fill, so both must show it in every round, including those during which the
        // list was being resolved.
        for (size_t i = 0; i < jobs[t].blocks.size(); i += 2) {
            ASSERT_EQ(jobs[t].blocks[i], late) << "thread " << t;
            ASSERT_EQ(jobs[t].blocks[i + 1], late) << "thread " << t;
        }
    }
    EXPECT_EQ(worldgen->solids[0].layers[1].candidates.count, 1);
    EXPECT_EQ(cell_word_block(worldgen->solids[0].layers[1].candidates.words[0]), later);
    EXPECT_EQ(worldgen->uses, uses) << "a late resolution changes no uses";
    EXPECT_EQ(worldgen->solids[0].layers[0].candidates.pending, 0);

    // Resolved once: a block that arrives later still is not picked up.
    block("later2");
    tag("later", R"("x:later2")");
    reload();
    worldgen_eval_t r = record();
    cell_desc_t desc{};
    ASSERT_TRUE(worldgen_stratum_pick(worldgen.get(), &r, 0, 0, 0, &desc));
    // The bottom layer is the main word, so strata[0] is the second layer. It must still be
    // "later", although the tag now names only "later2".
    EXPECT_EQ(desc.strata[0].block, later);
}

TEST_F(Worldgen, RiverEntryPoints) {
    definition(R"({"surface": {"sea_level": 20}})");
    start();
    WorldgenPtr dry = make();
    worldgen_river_summary_t summary{};
    double xz[2] = {5, 5};
    // Without rivers, or without a generator, the calls return false before they write anything:
    // null outputs are accepted and xz keeps its 5.
    EXPECT_FALSE(worldgen_river_sample(dry.get(), 0, 0, nullptr, nullptr));
    EXPECT_FALSE(worldgen_river_region_stats(dry.get(), 0, 0, 100, 100, &summary, xz));
    EXPECT_FALSE(worldgen_river_sample(nullptr, 0, 0, nullptr, nullptr));
    EXPECT_FALSE(worldgen_river_region_stats(nullptr, 0, 0, 100, 100, &summary, xz));
    EXPECT_EQ(xz[0], 5.0);

    // Flat land 20 high: level 16 everywhere, every kept edge a full river.
    definition(R"({"surface": {"sea_level": 20}, "rivers": {"density": 0.6, "min_level": 0}})");
    reload();
    WorldgenPtr wet = make();
    ASSERT_NE(wet->rivers, nullptr);
    // The summary is a required output, so a null one gives false even where rivers exist. The
    // coordinates are optional, as the call with a null last argument shows.
    EXPECT_FALSE(worldgen_river_region_stats(wet.get(), 0, 0, 1000, 1000, nullptr, xz));
    ASSERT_TRUE(worldgen_river_region_stats(wet.get(), -4000, -4000, 4000, 4000, &summary, xz));
    river_stats_t stats;
    ASSERT_TRUE(worldgen_river_stats(wet->rivers, -4000, -4000, 4000, 4000, &stats));
    EXPECT_EQ(summary.cells, stats.cells);
    EXPECT_EQ(summary.edges, stats.edges);
    EXPECT_EQ(summary.rivers, stats.rivers);
    EXPECT_EQ(summary.longest, stats.longest);
    EXPECT_GT(summary.rivers, 0u);
    // The mean is stored as hundredths in an integer, with 0.5 added to round to the nearest:
    // 3.14159 becomes 314.659 and is cut to 314.
    EXPECT_EQ(summary.mean_x100, static_cast<int32_t>(stats.mean * 100 + 0.5));
    EXPECT_EQ(xz[0], stats.longest_x);
    EXPECT_EQ(xz[1], stats.longest_z);
    log_capture_begin();
    // A region 20 million wide on each side is refused and logged instead of being counted.
    EXPECT_FALSE(worldgen_river_region_stats(wet.get(), -1e7, -1e7, 1e7, 1e7, &summary, nullptr));
    EXPECT_NE(log_capture_end().find("River statistics over"), std::string::npos);

    // Some column of the region lies in a river, and the sample and the surface record agree on it.
    bool found = false;
    // Scans up to 1334 columns along z = 100 in steps of 3 and stops at the first one that lies in
    // a river. The final check on "found" keeps the test from passing without having compared
    // anything.
    for (int32_t x = -2000; x < 2000 && !found; x += 3) {
        double factor = 0, level = 0;
        if (worldgen_river_sample(wet.get(), x, 100, &factor, &level)) {
            found = true;
            EXPECT_EQ(level, 16.0);
            worldgen_eval_t r;
            worldgen_surface_record(wet.get(), x, 100, true, &r);
            EXPECT_EQ(r.values[WORLDGEN_VAR_RIVER], factor);
            EXPECT_EQ(r.values[WORLDGEN_VAR_RIVER_LEVEL], 16.0);
        }
    }
    EXPECT_TRUE(found);
}

} // namespace

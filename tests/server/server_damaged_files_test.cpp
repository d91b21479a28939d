// Damaged save files given to the real server program. For each kind of damage (a file cut short, a number
// that is not finite, a value out of range, a file over its size cap) the five files the server reads at start
// (level.json, atmosphere.json, a player record, items.dat and server.json) are damaged together: the server
// starts and answers all the same, says in its log what it refused, keeps every damaged file (beside as
// "<name>.damaged.1", else untouched), tells its terminal about each world file in one line, with the console
// or without, and every JSON file it leaves is JSON. Damaged bytes in the record logs are kept and told too.
#include "engine/net/buffer.h"
#include "support/server_child.h"
#include "support/test_support.h"

#include "rapidjson/document.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char *_PLAYER_UUID = "11111111-1111-4111-8111-111111111111";

// A small content folder: a world template with one flat dimension and one item.
void _assets_write(const std::string &assets) {
    auto put = [&](const std::string &relative, const std::string &text) {
        fs::create_directories(fs::path(assets + "/" + relative).parent_path());
        ASSERT_TRUE(test_write_text(assets + "/" + relative, text));
    };
    put("t/blocks/stone.json", R"({"properties": {"density": 2600}})");
    put("t/blocks/air.json", R"({"properties": {"density": {"gas": 1.2}, "melting_point": 50, "boiling_point": 80}})");
    put("t/items/stick.json", R"({"components": {"stack_size": 16}})");
    put("base/world/world.json", R"({"name": "Test", "seed": 7, "dimensions": ["base:world/dimensions/flat"]})");
    put("base/world/dimensions/flat.json", R"({"worldgen": "t:worldgen/flat", "empty_block": "t:air",
        "greenhouse": {"base": 1, "increase": 3, "decay": 0.25}})");
    put("t/worldgen/flat.json", R"({"surface": {"level": 40, "sea_level": 0, "continental_amplitude": 0},
        "strata": {"solids": [{"condition": "depth > 0", "block": "t:stone"}],
                   "gases": [{"condition": "1", "block": "t:air"}]}})");
}

// An items.dat of the declared count holding one record of "t:stick" with those offsets and orientation.
std::string _items(uint32_t declared, float ox, uint8_t orientation) {
    uint8_t buffer[128];
    net_buffer_t writer;
    net_buffer_write_init(&writer, buffer, sizeof(buffer));
    net_buffer_write_u8(&writer, 2);
    net_buffer_write_u32(&writer, declared);
    net_buffer_write_i32(&writer, 1);
    net_buffer_write_i32(&writer, 41);
    net_buffer_write_i32(&writer, 1);
    net_buffer_write_float(&writer, ox);
    net_buffer_write_float(&writer, 0.0f);
    net_buffer_write_float(&writer, 0.5f);
    net_buffer_write_u8(&writer, 1);
    net_buffer_write_u8(&writer, orientation);
    net_buffer_write_u32(&writer, 3);
    net_buffer_write_string(&writer, "t:stick");
    return std::string(reinterpret_cast<const char *>(buffer), writer.position);
}

std::string _player(const std::string &position) {
    return std::string(R"({"uuid": ")") + _PLAYER_UUID +
           R"(", "client_uuid": "22222222-2222-4222-8222-222222222222", "name": "Ann", "position": )" + position +
           R"(, "dimension": 0})";
}

// A file of that many zero bytes that takes no room on the disk.
bool _sparse(const std::string &path, uint64_t size) {
    fs::remove(path);
    if (!test_write_text(path, "")) {
        return false;
    }
    return truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

// True when one line of the text holds every needle, each after the previous one.
bool _line_with(const std::string &text, const std::vector<std::string> &needles) {
    for (const std::string &line : server_lines(text)) {
        if (server_text_in_order(line, needles)) {
            return true;
        }
    }
    return false;
}

bool _strict_json(const std::string &path) {
    std::string text = test_read_text(path);
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size()); // no NaN or Infinity: only what JSON allows
    return !text.empty() && !document.HasParseError();
}

// One file of the world and how a damage of it shows.
struct FileCase {
    std::string path;  // relative to the working folder
    std::string bytes; // empty: a sparse file of oversize bytes
    uint64_t oversize;
    std::vector<std::string> said;  // texts that one line of the log holds, in order: what was refused
    bool kept_beside;               // moved to "<path>.damaged.1"; otherwise left untouched
    std::vector<std::string> shown; // texts that one line of the terminal holds, in order (none: no line)
};

struct DamageCase {
    const char *kind;
    bool console; // the interactive console runs; else --no-console
    std::vector<FileCase> files;
};

// Starts the server in the folder and stops it once it has started: with the console by a command that also
// shows the console answers, else by a signal. The child, ended.
void _start_and_stop(ServerChild &child, const std::string &folder, std::vector<std::string> args, bool console) {
    if (!console) {
        args.push_back("--no-console");
    }
    ASSERT_TRUE(child.start(folder, args));
    if (console) {
        ASSERT_TRUE(child.write_stdin("print('up')\n/quit\n"));
    } else {
        ASSERT_TRUE(child.wait_stdout("Server ready")) << child.out() << child.err();
        ASSERT_TRUE(child.send_signal(SIGTERM));
    }
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    if (console) {
        EXPECT_NE(child.out().find("up\n"), std::string::npos) << child.out();
    }
}

} // namespace

TEST(ServerDamagedFiles, TheServerStartsKeepsWhatItRefusedTellsTheTerminalAndWritesOnlyJson) {
    TempDir dir;
    const std::string assets = dir.file("assets");
    _assets_write(assets);
    const std::vector<std::string> args = {"--assets-dir", assets, "--logs-dir", dir.file("logs")};
    const std::string world = "worlds/default";
    const std::string dim = world + "/dimensions/flat";
    const std::string player = world + "/players/" + _PLAYER_UUID + ".json";
    {
        // A first start creates the world; the level file is there from the start.
        ServerChild child;
        ASSERT_TRUE(child.start(dir.path(), args));
        ASSERT_TRUE(child.write_stdin("/quit\n"));
        ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
        ASSERT_TRUE(fs::exists(dir.file(dim))) << server_log_read(dir.file("logs"));
        ASSERT_TRUE(_strict_json(dir.file(world + "/level.json")));
        fs::create_directories(dir.file(world + "/players"));
    }

    const std::vector<std::string> level_said = {"[W][Simulation] '", "/level.json' is damaged (", "): kept as '",
                                                 "/level.json.damaged.1'; starting at tick "};
    const std::vector<std::string> atmosphere_said = {"[W][WorldService] '", "/atmosphere.json' is damaged (",
                                                      "/atmosphere.json.damaged.1'; using pollution "};
    const std::vector<std::string> items_said = {"[W][WorldService] '", "/items.dat' is damaged (",
                                                 "/items.dat.damaged.1'; "};
    const std::vector<std::string> player_refused = {"[W][Players] Player record '" + std::string(_PLAYER_UUID) +
                                                         ".json' refused: kept as '",
                                                     ".json.damaged.1'; its player joins as a new one"};
    const std::vector<std::string> player_damaged = {"[W][Players] Player record '",
                                                     std::string(_PLAYER_UUID) +
                                                         ".json' is damaged (\"position\" out of range): kept as '",
                                                     ".json.damaged.1'; loading it without them"};
    // The terminal lines: the file, what it was kept as and what the server uses instead.
    auto shown = [](const std::string &name, const std::string &instead) {
        return std::vector<std::string>{"Damaged file '", "/" + name + "' kept as '",
                                        "/" + name + ".damaged.1'; " + instead};
    };
    const std::vector<std::string> level_shown = shown("level.json", "starting at tick ");
    const std::vector<std::string> atmosphere_shown = shown("atmosphere.json", "using pollution ");
    const std::vector<std::string> items_shown = shown("items.dat", "");
    const std::vector<std::string> player_shown =
        shown(std::string(_PLAYER_UUID) + ".json", "its player joins as a new one");
    const std::vector<std::string> player_repaired =
        shown(std::string(_PLAYER_UUID) + ".json", "loading it without \"position\"");
    const std::vector<std::string> config_refused = {"[W][Config] Failed to parse config file 'server.json': "};
    const DamageCase cases[] = {
        {"cut short",
         true,
         {{world + "/level.json", "{\"tick\": 12", 0, level_said, true, level_shown},
          {dim + "/atmosphere.json", "{\"pollution\": 1.5, \"gre", 0, atmosphere_said, true, atmosphere_shown},
          {player, _player("[1, 2, 3]").substr(0, 60), 0, player_refused, true, player_shown},
          {dim + "/items.dat", _items(1, 0.5f, 0).substr(0, 20), 0, items_said, true, items_shown},
          {"server.json", "{\"server\": {\"tick_r", 0, config_refused, false, {}}}},
        {"not finite",
         true,
         {{world + "/level.json", "{\"tick\": 1e999}", 0, level_said, true, level_shown},
          {dim + "/atmosphere.json", "{\"pollution\": NaN, \"greenhouse\": 1, \"last_year\": 0}", 0, atmosphere_said,
           true, atmosphere_shown},
          {player, _player("[1e999, 2, 3]"), 0, player_refused, true, player_shown},
          {dim + "/items.dat", _items(1, NAN, 0), 0, items_said, true, items_shown},
          {"server.json", "{\"server\": {\"tick_rate\": Infinity}}", 0, config_refused, false, {}}}},
        {"out of range",
         false,
         {{world + "/level.json", "{\"tick\": 18446744073709551615}", 0, level_said, true, level_shown},
          {dim + "/atmosphere.json", "{\"pollution\": 1e308, \"greenhouse\": 1, \"last_year\": 0}", 0, atmosphere_said,
           true, atmosphere_shown},
          {player, _player("[1e308, 2, 3]"), 0, player_damaged, true, player_repaired},
          {dim + "/items.dat", _items(1, 0.5f, 30), 0, items_said, true, items_shown},
          // Beyond a double's range: refused whole (a number within it is brought into the key's own range).
          {"server.json", "{\"server\": {\"tick_rate\": 1e400}}", 0, config_refused, false, {}}}},
        {"oversized",
         false,
         {{world + "/level.json", "", 4097, level_said, true, level_shown},
          {dim + "/atmosphere.json", "", 4097, atmosphere_said, true, atmosphere_shown},
          {player,
           "",
           1024 * 1024 + 1,
           {"[W][Worlds] Refused '", ".json': 1048577 bytes, over the limit of 1048576"},
           true,
           player_shown},
          {dim + "/items.dat", "", 64ull * 1024 * 1024 + 1, items_said, true, items_shown},
          {"server.json",
           "",
           4 * 1024 * 1024 + 1,
           {"[W][Config] Config file 'server.json' is 4194305 bytes, over the limit of 4194304"},
           false,
           {}}}},
    };
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove_all(dir.file("logs"));
        for (const FileCase &f : c.files) {
            fs::remove(dir.file(f.path + ".damaged.1"));
            if (f.bytes.empty()) {
                ASSERT_TRUE(_sparse(dir.file(f.path), f.oversize));
            } else {
                ASSERT_TRUE(test_write_text(dir.file(f.path), f.bytes));
            }
        }
        ServerChild child;
        _start_and_stop(child, dir.path(), args, c.console);
        if (HasFatalFailure()) {
            return;
        }
        const std::string log = server_log_read(dir.file("logs"));
        size_t told = 0;
        for (const FileCase &f : c.files) {
            SCOPED_TRACE(f.path);
            EXPECT_TRUE(_line_with(log, f.said)) << log;
            if (!f.shown.empty()) {
                EXPECT_TRUE(_line_with(child.out(), f.shown)) << child.out();
                ++told;
            }
            const std::string kept = dir.file(f.kept_beside ? f.path + ".damaged.1" : f.path);
            ASSERT_TRUE(fs::exists(kept));
            if (f.bytes.empty()) {
                EXPECT_EQ(fs::file_size(kept), f.oversize);
            } else {
                EXPECT_EQ(test_read_text(kept), f.bytes);
            }
        }
        // One terminal line per damaged file.
        size_t lines = 0;
        for (const std::string &line : server_lines(child.out())) {
            lines += line.find("Damaged file '") != std::string::npos;
        }
        EXPECT_EQ(lines, told) << child.out();
        // What the server wrote is JSON: the level file at once, the atmosphere and a repaired record at the
        // latest when it stopped.
        EXPECT_TRUE(_strict_json(dir.file(world + "/level.json")));
        EXPECT_TRUE(_strict_json(dir.file(dim + "/atmosphere.json")));
        if (fs::exists(dir.file(player))) {
            EXPECT_TRUE(_strict_json(dir.file(player)));
        }
        for (const auto &entry : fs::recursive_directory_iterator(dir.file("worlds"))) {
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        }
        fs::remove(dir.file(player));
        fs::remove(dir.file(player + ".damaged.1"));
        fs::remove(dir.file("server.json"));
    }

    // The record logs: bytes at their end that hold no record (a torn save) are kept aside and cut off, and the
    // terminal says so in one line per log.
    const std::string garbage(100, 'x');
    const struct {
        std::string path;
        const char *instead;
    } logs[] = {{dim + "/chunks.hmr", "using its intact chunks"}, {dim + "/climate.hmr", "using its intact regions"}};
    for (const auto &l : logs) {
        ASSERT_TRUE(fs::exists(dir.file(l.path))) << l.path;
        std::ofstream out(dir.file(l.path), std::ios::binary | std::ios::app);
        out << garbage;
    }
    fs::remove_all(dir.file("logs"));
    ServerChild child;
    _start_and_stop(child, dir.path(), args, false);
    for (const auto &l : logs) {
        SCOPED_TRACE(l.path);
        EXPECT_TRUE(
            _line_with(child.out(), {"Damaged file '",
                                     "/" + fs::path(l.path).filename().string() + "': its 100 damaged bytes kept as '",
                                     l.path + ".damaged.1' and cut out; " + l.instead}))
            << child.out();
        EXPECT_EQ(test_read_text(dir.file(l.path + ".damaged.1")), garbage);
    }
}

namespace {

// The last record of a record-log file: where it starts, its key and its bytes (header and payload).
struct LastRecord {
    uint64_t offset = 0;
    int32_t key[3] = {0, 0, 0};
    std::string bytes;
};

LastRecord _last_record(const std::string &file) {
    const std::string text = test_read_text(file);
    LastRecord last;
    for (uint64_t at = 32; at + 32 <= text.size();) {
        uint32_t size = 0;
        memcpy(&size, text.data() + at + 28, 4);
        if (text.compare(at, 4, "HMRR") != 0 || at + 32 + size > text.size()) {
            break;
        }
        last.offset = at;
        memcpy(last.key, text.data() + at + 4, 12);
        last.bytes = text.substr(at, 32 + size);
        at += 32 + size;
    }
    return last;
}

} // namespace

// The last bytes of each record log overwritten inside its last record's payload (the header whole, the file as long
// as before): the
// server tells its terminal once per damaged record, naming the file, the chunk or region and where the record's
// bytes were kept, and the kept file holds the record as it was in the log.
TEST(ServerDamagedFiles, ARecordDamagedInsideIsToldAndKeptBeforeItIsMadeAgain) {
    TempDir dir;
    const std::string assets = dir.file("assets");
    _assets_write(assets);
    // The flat dimension with a climate, so that its climate log has regions.
    fs::create_directories(assets + "/t/climates");
    ASSERT_TRUE(test_write_text(assets + "/t/climates/mild.json", R"({"ambience": {"temperature": 2}})"));
    ASSERT_TRUE(test_write_text(assets + "/base/world/dimensions/flat.json",
                                R"({"worldgen": "t:worldgen/flat", "empty_block": "t:air",
                                    "ambience": {"climates": ["t:climates/mild"]}})"));
    std::vector<std::string> args = {
        "--assets-dir", assets, "--logs-dir", dir.file("logs"), "--server.spawn-pregen-radius", "1"};
    for (const std::string &arg : server_port_args()) {
        args.push_back(arg);
    }
    const std::string dim = "worlds/default/dimensions/flat";
    // Reading a cell also reads the climate around its column (its temperature is the climate's), so the climate
    // log gets its regions too.
    const std::string read_cell = "Worlds.current():getBlock({1, 40, 1})\n";
    {
        ServerChild child;
        ASSERT_TRUE(child.start(dir.path(), args));
        ASSERT_TRUE(child.write_stdin(read_cell + "/quit\n"));
        ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    }
    struct Log {
        std::string name;
        LastRecord last;
        std::string what;    // the chunk or region as the line names it
        std::string instead; // what the server uses in its place
    };
    std::vector<Log> logs = {{"chunks.hmr", {}, "", "generating the chunk again"},
                             {"climate.hmr", {}, "", "computing the region again"}};
    std::string lines;
    for (Log &l : logs) {
        const std::string file = dir.file(dim + "/" + l.name);
        l.last = _last_record(file);
        ASSERT_GT(l.last.bytes.size(), 32u) << l.name;
        ASSERT_EQ(l.last.offset + l.last.bytes.size(), fs::file_size(file)) << l.name << " ends with its last record";
        // The file's last bytes, up to 64 of them, all inside the record's payload.
        const size_t damaged = std::min<size_t>(64, l.last.bytes.size() - 32);
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(-static_cast<std::streamoff>(damaged), std::ios::end);
        out << std::string(damaged, 'Z');
        out.close();
        l.last.bytes.replace(l.last.bytes.size() - damaged, damaged, std::string(damaged, 'Z'));
        ASSERT_EQ(fs::file_size(file), l.last.offset + l.last.bytes.size()) << "overwritten, not cut";
        const int32_t *k = l.last.key;
        if (l.name == "chunks.hmr") {
            l.what = "chunk (" + std::to_string(k[0]) + "," + std::to_string(k[1]) + "," + std::to_string(k[2]) + ")";
            // Reading a cell of the chunk loads it, wherever it lies.
            lines += "Worlds.current():getBlock({" + std::to_string(k[0] * 64) + ", " + std::to_string(k[1] * 64) +
                     ", " + std::to_string(k[2] * 64) + "})\n";
        } else {
            l.what = "climate region (" + std::to_string(k[0]) + ", " + std::to_string(k[2]) + ")";
        }
    }
    ServerChild child;
    ASSERT_TRUE(child.start(dir.path(), args));
    ASSERT_TRUE(child.write_stdin(lines + read_cell + "print('checked')\n/quit\n"));
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    ASSERT_NE(child.out().find("checked"), std::string::npos) << child.out();
    for (const Log &l : logs) {
        SCOPED_TRACE(l.name);
        const std::string file = dim + "/" + l.name;
        EXPECT_TRUE(
            _line_with(child.out(), {"Damaged file '", file + "': the record of " + l.what + " does not decode (",
                                     "); its " + std::to_string(l.last.bytes.size()) + " bytes kept as '",
                                     file + ".damaged.1'; " + l.instead}))
            << child.out();
        EXPECT_EQ(test_read_text(dir.file(file + ".damaged.1")), l.last.bytes);
    }
    size_t told = 0;
    for (const std::string &line : server_lines(child.out())) {
        told += line.find("Damaged file '") != std::string::npos;
    }
    EXPECT_EQ(told, logs.size()) << child.out();
}

// The key of a record changed (it is not covered by the record's hash): the record of chunk (0,0,0), which holds a
// formed multiblock, now answers for chunk (-1,-1,-1) of the spawn area. Its block entities name the multiblock's
// master at its world cell, out of reach of every cell of chunk (-1,-1,-1): the start tells its terminal that the
// record is another chunk's, keeps its bytes as they were in the log and generates chunk (-1,-1,-1) again.
TEST(ServerDamagedFiles, ARecordWhoseKeyWasChangedIsToldAndKeptWhenItsMultiblockNamesAnotherChunk) {
    TempDir dir;
    const std::string assets = dir.file("assets");
    _assets_write(assets);
    ASSERT_TRUE(test_write_text(assets + "/t/blocks/kiln.json",
                                R"({"kind": "modeled", "block_entity": {"type": "base:container", "slots": 1}})"));
    ASSERT_TRUE(test_write_text(assets + "/t/blocks/brick.json", R"({"properties": {"density": 2000}})"));
    fs::create_directories(assets + "/t/multiblocks");
    ASSERT_TRUE(test_write_text(assets + "/t/multiblocks/kiln.json",
                                R"({"master": "t:kiln", "rotations": "none", "layers": [["BMB"]],
                                    "key": {"B": {"block": "t:brick", "fill": "full"}, "M": "master"}})"));
    std::vector<std::string> args = {
        "--assets-dir", assets, "--logs-dir", dir.file("logs"), "--server.spawn-pregen-radius", "1"};
    for (const std::string &arg : server_port_args()) {
        args.push_back(arg);
    }
    const std::string chunks = "worlds/default/dimensions/flat/chunks.hmr";
    {
        ServerChild child;
        ASSERT_TRUE(child.start(dir.path(), args));
        ASSERT_TRUE(child.write_stdin("local w = Worlds.current() w:setBlock({9, 0, 5}, 't:brick') "
                                      "w:setBlock({11, 0, 5}, 't:brick') w:setBlock({10, 0, 5}, 't:kiln')\n"));
        // The kiln's entity comes with the tick that applies the edit: the multiblock is formed once it is there.
        bool formed = false;
        for (int i = 0; i < 300 && !formed; ++i) {
            const std::string mark = "formed" + std::to_string(i) + "\t";
            ASSERT_TRUE(child.write_stdin("print('formed" + std::to_string(i) +
                                          "', Worlds.current():getBlock({10, 0, 5}):formMultiblock())\n"));
            ASSERT_TRUE(child.wait_stdout(mark)) << child.out();
            formed = child.out().find(mark + "true") != std::string::npos;
            if (!formed) {
                usleep(100 * 1000);
            }
        }
        ASSERT_TRUE(formed) << child.out();
        ASSERT_TRUE(child.write_stdin("/quit\n"));
        ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    }
    // The newest record of chunk (0,0,0) (the surface is at y 0), saved at the stop with the multiblock in it.
    std::string text = test_read_text(dir.file(chunks));
    std::string record;
    for (uint64_t at = 32; at + 32 <= text.size();) {
        int32_t key[3];
        uint32_t size = 0;
        memcpy(key, text.data() + at + 4, 12);
        memcpy(&size, text.data() + at + 28, 4);
        ASSERT_EQ(text.compare(at, 4, "HMRR"), 0);
        if (key[0] == 0 && key[1] == 0 && key[2] == 0) {
            record = text.substr(at, 32 + size);
        }
        at += 32 + size;
    }
    ASSERT_FALSE(record.empty());
    const int32_t moved[3] = {-1, -1, -1};
    memcpy(record.data() + 4, moved, 12);
    // The moved copy goes to the end of the log, so it is the newest record of its new key whatever the stop saved
    // after chunk (0,0,0) (the stop may save chunk (-1,-1,-1) later, and an intact record after it would answer).
    text += record;
    ASSERT_TRUE(test_write_text(dir.file(chunks), text));
    fs::remove_all(dir.file("logs"));

    ServerChild child;
    ASSERT_TRUE(child.start(dir.path(), args));
    ASSERT_TRUE(child.write_stdin("print('read', Worlds.current():getBlock({-30, -20, -30}).id)\n/quit\n"));
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    EXPECT_TRUE(
        _line_with(child.out(), {"Damaged file '" + chunks + "': the record of chunk (-1,-1,-1) does not decode (",
                                 "its multiblock at (10,0,5) is out of reach of its cell (",
                                 "the record is another chunk's); its " + std::to_string(record.size()) +
                                     " bytes kept as '" + chunks + ".damaged.1'; generating the chunk again"}))
        << child.out();
    EXPECT_EQ(test_read_text(dir.file(chunks + ".damaged.1")), record);
    // Chunk (-1,-1,-1) is made again from the seed: the flat stone below the surface, not the kiln chunk's air.
    EXPECT_NE(child.out().find("read\tt:stone"), std::string::npos) << child.out();
}

// World files the real server program cannot open, read or write. A file that is there but whose bytes cannot be
// had (a folder in its place, no permission) is not damage: the start stops with exit code 5 and the terminal
// names the file and why, and the file is left as it was. A record log that turns read-only during a session is
// told when it happens, and the stop line says what was not saved.
//
// The tests usually run as root, whose reads and writes no file mode stops. A file is made unreadable for the
// server by its mode (000) and, as root, the server is started through setpriv without the two capabilities that
// let root pass over file modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so the refusal is the kernel's own.
#include "support/server_child.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

// Named, not anonymous: the test files of a folder are compiled together, and the damaged-files tests have helpers of
// the same names.
namespace files_open {

namespace fs = std::filesystem;

constexpr const char *_SETPRIV = "/usr/bin/setpriv";
constexpr const char *_PLAYER_UUID = "11111111-1111-4111-8111-111111111111";

// A small content folder: a world template with one flat dimension that has a climate (so that both record logs
// hold records).
void _assets_write(const std::string &assets) {
    auto put = [&](const std::string &relative, const std::string &text) {
        fs::create_directories(fs::path(assets + "/" + relative).parent_path());
        ASSERT_TRUE(test_write_text(assets + "/" + relative, text));
    };
    put("t/blocks/stone.json", R"({"properties": {"density": 2600}})");
    put("t/blocks/air.json", R"({"properties": {"density": {"gas": 1.2}, "melting_point": 50, "boiling_point": 80}})");
    put("t/climates/mild.json", R"({"ambience": {"temperature": 2}})");
    put("t/items/stick.json", R"({"components": {"stack_size": 16}})");
    put("base/world/world.json", R"({"name": "Test", "seed": 7, "dimensions": ["base:world/dimensions/flat"]})");
    put("base/world/dimensions/flat.json", R"({"worldgen": "t:worldgen/flat", "empty_block": "t:air",
        "ambience": {"climates": ["t:climates/mild"]}})");
    put("t/worldgen/flat.json", R"({"surface": {"level": 40, "sea_level": 0, "continental_amplitude": 0},
        "strata": {"solids": [{"condition": "depth > 0", "block": "t:stone"}],
                   "gases": [{"condition": "1", "block": "t:air"}]}})");
}

// A world made by a first start and stop in a folder of its own, with a player record.
struct World {
    TempDir dir;
    std::vector<std::string> args;
    const std::string world = "worlds/default";
    const std::string dim = "worlds/default/dimensions/flat";

    void make() {
        const std::string assets = dir.file("assets");
        _assets_write(assets);
        args = {"--assets-dir", assets, "--logs-dir", dir.file("logs"), "--server.spawn-pregen-radius", "1"};
        ServerChild child;
        ASSERT_TRUE(child.start(dir.path(), args));
        // Reading a cell also reads the climate around its column, so the climate log gets its regions too.
        ASSERT_TRUE(child.write_stdin("Worlds.current():getBlock({1, 40, 1})\n/quit\n"));
        ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
        ASSERT_NE(child.out().find("Saved the world 'default'"), std::string::npos) << child.out();
        ASSERT_TRUE(test_write_text(dir.file(world + "/players/" + _PLAYER_UUID + ".json"),
                                    std::string(R"({"uuid": ")") + _PLAYER_UUID +
                                        R"(", "client_uuid": "22222222-2222-4222-8222-222222222222", "name": "Ann"})"));
        for (const char *name : {"chunks.hmr", "climate.hmr"}) {
            ASSERT_GT(fs::file_size(dir.file(dim + "/" + name)), 32u) << name;
        }
    }
};

// Starts the server so that file modes hold for it (see the top of the file). False when it cannot be started.
bool _start_held(ServerChild &child, const std::string &cwd, std::vector<std::string> args) {
    for (const std::string &arg : server_port_args()) {
        args.push_back(arg);
    }
    if (geteuid() != 0) {
        return child.start(cwd, args);
    }
    std::vector<std::string> wrapped = {"--bounding-set", "-dac_override,-dac_read_search", "--",
                                        test_binary_path("server")};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return child.ChildProcess::start(_SETPRIV, cwd, wrapped);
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

// How a world file is made impossible to open.
enum class Block { folder, unreadable };

struct OpenCase {
    std::string file; // relative to the working folder
    Block block;
    int exit_code; // 5, the world service's; 4, the world's, for the dimension file read when the world opens
};

// Each file the start reads, in turn a folder and unreadable: the start stops with exit code 5 before anything is
// generated or saved, the terminal names the file and why, and the file is left exactly as it was (the dimension
// file, read when the world opens, stops it with the world's exit code 4). A player record that is a folder, and a
// damaged dimension file, are told on the terminal and the server starts.
TEST(ServerWorldFilesOpen, AFileThatCannotBeOpenedStopsTheStartNamingItAndIsLeftAsItIs) {
    if (geteuid() == 0 && access(_SETPRIV, X_OK) != 0) {
        GTEST_SKIP() << "running as root without " << _SETPRIV << ": file modes cannot hold for the server";
    }
    World w;
    w.make();
    if (HasFatalFailure()) {
        return;
    }
    const std::string player = w.world + "/players/" + _PLAYER_UUID + ".json";
    const OpenCase cases[] = {
        {w.dim + "/chunks.hmr", Block::folder, 5},
        {w.dim + "/chunks.hmr", Block::unreadable, 5},
        {w.dim + "/climate.hmr", Block::folder, 5},
        {w.dim + "/climate.hmr", Block::unreadable, 5},
        {w.world + "/level.json", Block::folder, 5},
        {w.world + "/level.json", Block::unreadable, 5},
        {w.dim + "/items.dat", Block::unreadable, 5},
        {w.dim + "/atmosphere.json", Block::unreadable, 5},
        {player, Block::unreadable, 5},
        {w.world + "/players", Block::unreadable, 5},
        {w.dim + "/dimension.json", Block::unreadable, 4},
    };
    // items.dat exists once a dimension had dropped items: an empty list is enough.
    if (!fs::exists(w.dir.file(w.dim + "/items.dat"))) {
        ASSERT_TRUE(test_write_text(w.dir.file(w.dim + "/items.dat"), std::string("\x02\0\0\0\0", 5)));
    }
    // Every record of the chunk log written twice over: as many superseded bytes as live ones, which a start that
    // went ahead would compact away. A start that stops changes no file of the world, this one included.
    const std::string chunks = w.dir.file(w.dim + "/chunks.hmr");
    const std::string log_bytes = test_read_text(chunks);
    ASSERT_TRUE(test_write_text(chunks, log_bytes + log_bytes.substr(32)));
    const std::vector<std::string> world_files = {w.dim + "/chunks.hmr",      w.dim + "/climate.hmr",
                                                  w.world + "/level.json",    w.dim + "/items.dat",
                                                  w.dim + "/atmosphere.json", player};
    for (const OpenCase &c : cases) {
        const bool folder = c.block == Block::folder;
        SCOPED_TRACE(c.file + (folder ? " as a folder" : " unreadable"));
        const std::string path = w.dir.file(c.file);
        const std::string bytes = fs::is_directory(path) ? "" : test_read_text(path);
        const auto before = fs::last_write_time(path);
        std::vector<std::string> others;
        for (const std::string &file : world_files) {
            others.push_back(file == c.file ? "" : test_read_text(w.dir.file(file)));
        }
        if (folder) {
            fs::rename(path, path + ".aside");
            fs::create_directory(path);
        } else {
            ASSERT_EQ(chmod(path.c_str(), 0), 0);
        }
        ServerChild child;
        ASSERT_TRUE(_start_held(child, w.dir.path(), w.args));
        child.close_stdin();
        EXPECT_EQ(child.wait_exit(), c.exit_code) << child.out() << child.err();
        EXPECT_NE(child.err().find("The server could not start (exit code " + std::to_string(c.exit_code) + ")"),
                  std::string::npos)
            << child.err();
        const std::string why = folder ? "Is a directory" : "Permission denied";
        EXPECT_TRUE(_line_with(child.err(), {"'" + c.file + "'", why})) << child.err();
        EXPECT_EQ(child.out().find("Saved the world"), std::string::npos) << child.out();
        EXPECT_EQ(child.out().find("Damaged file"), std::string::npos) << child.out();
        EXPECT_FALSE(fs::exists(path + ".damaged.1"));
        if (folder) {
            EXPECT_TRUE(fs::is_directory(path));
            EXPECT_TRUE(fs::is_empty(path));
            fs::remove(path);
            fs::rename(path + ".aside", path);
        } else {
            struct stat st = {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0u);
            ASSERT_EQ(chmod(path.c_str(), fs::is_directory(path) ? 0700 : 0644), 0);
        }
        if (!fs::is_directory(path)) {
            EXPECT_EQ(test_read_text(path), bytes);
        }
        EXPECT_EQ(fs::last_write_time(path), before);
        for (size_t i = 0; i < world_files.size(); ++i) {
            if (world_files[i] != c.file) {
                EXPECT_EQ(test_read_text(w.dir.file(world_files[i])), others[i]) << world_files[i] << " changed";
            }
        }
    }

    // A folder in place of a player record: told on the terminal, left, and the world starts. So does a damaged
    // dimension file, which is kept aside and replaced by its definition.
    const std::string record_folder = w.world + "/players/33333333-3333-4333-8333-333333333333.json";
    fs::create_directory(w.dir.file(record_folder));
    const std::string dimension = w.dim + "/dimension.json";
    ASSERT_TRUE(test_write_text(w.dir.file(dimension), "{\"worldgen\": "));
    ServerChild child;
    ASSERT_TRUE(_start_held(child, w.dir.path(), w.args));
    ASSERT_TRUE(child.write_stdin("/quit\n"));
    EXPECT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    EXPECT_TRUE(_line_with(child.out(), {"Damaged file '" + dimension + "' kept as '" + dimension +
                                         ".damaged.1'; using the definition asset 'base:world/dimensions/flat'"}))
        << child.out();
    EXPECT_EQ(test_read_text(w.dir.file(dimension + ".damaged.1")), "{\"worldgen\": ");
    EXPECT_TRUE(
        _line_with(child.out(), {"Player record '" + record_folder + "' is a folder, not a file: left as it is"}))
        << child.out();
    EXPECT_NE(child.out().find("Saved the world 'default'"), std::string::npos) << child.out();
    EXPECT_TRUE(fs::is_directory(w.dir.file(record_folder)));
}

// How a write of a whole world file is made to fail while the server runs: its folder loses its write permission
// (chmod 500, the server then being unable to make the temporary file the write goes through).
struct WriteCase {
    std::string folder;             // made read-only, relative to the working folder
    std::string lines;              // console lines that change what is written there
    std::vector<std::string> files; // the files whose writes fail, in the order the stop line names them
};

// A whole world file that cannot be written while the server runs: the terminal is told when its write fails (once,
// however often the save tries again), and the stop line names every file not written instead of "Saved the
// world"; what was on disk stays as it was. Once the folder is writable again the next write goes through, is told,
// and the stop says the world was saved.
//
// A write goes through "<file>.tmp", renamed over the file. The periodic saves (every 5 s, the level every 30 s) run
// whenever they fall: one that made its temporary file just before the folder turned read-only cannot rename it,
// and nothing can remove it from a read-only folder. So the read-only run may leave a temporary file, whatever the
// server does; what it guarantees is that the next write takes a left-over one over. Each case starts with such a
// left-over (as a write cut off by the folder's change would leave it), so that this is checked in every run rather
// than in the runs where a save happens to meet the change: after the run that made the folder writable again,
// no temporary file is left.
TEST(ServerWorldFilesOpen, AWorldFileThatCannotBeWrittenIsToldAndTheStopNamesIt) {
    if (geteuid() == 0 && access(_SETPRIV, X_OK) != 0) {
        GTEST_SKIP() << "running as root without " << _SETPRIV << ": file modes cannot hold for the server";
    }
    World w;
    w.make();
    if (HasFatalFailure()) {
        return;
    }
    const WriteCase cases[] = {
        // The dimension's folder: its dropped items and its atmosphere (saved every 5 s and at the stop).
        {w.dim,
         "print(Worlds.current():spawnItem({1, 41, 1}, 't:stick', 3))\nprint(Climate.setPollution(7))\n",
         {w.dim + "/atmosphere.json", w.dim + "/items.dat"}},
        // The world's folder: the level file, written at once when the time is set, and at the stop.
        {w.world, "Worlds.current():setTime(900000)\n", {w.world + "/level.json"}},
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = w.dir.file(c.folder);
        std::vector<std::string> before;
        for (const std::string &file : c.files) {
            before.push_back(fs::exists(w.dir.file(file)) ? test_read_text(w.dir.file(file)) : "(none)");
        }
        for (const std::string &file : c.files) {
            ASSERT_TRUE(test_write_text(w.dir.file(file + ".tmp"), "a write cut off by the folder's change"));
        }
        for (const bool mended : {false, true}) {
            SCOPED_TRACE(mended ? "the folder made writable again before the stop" : "read-only to the end");
            ServerChild child;
            ASSERT_TRUE(_start_held(child, w.dir.path(), w.args));
            ASSERT_TRUE(child.write_stdin("print('up')\n"));
            ASSERT_TRUE(child.wait_stdout("up\n")) << child.out() << child.err();
            ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
            ASSERT_TRUE(child.write_stdin(c.lines));
            for (const std::string &file : c.files) {
                EXPECT_TRUE(child.wait_stdout("Could not write '" + file + "' (Permission denied)"))
                    << child.out() << child.err();
            }
            if (mended) {
                ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
            }
            ASSERT_TRUE(child.write_stdin("/quit\n"));
            EXPECT_EQ(child.wait_exit(), 0) << child.out() << child.err();
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
            std::string named;
            for (const std::string &file : c.files) {
                size_t told = 0;
                for (size_t at = child.out().find("Could not write '" + file + "'"); at != std::string::npos;
                     at = child.out().find("Could not write '" + file + "'", at + 1)) {
                    ++told;
                }
                EXPECT_EQ(told, 1u) << file << "\n" << child.out();
                named += (named.empty() ? "'" : ", '") + file + "'";
            }
            if (mended) {
                for (const std::string &file : c.files) {
                    EXPECT_TRUE(_line_with(child.out(), {"Wrote '" + file + "' again"})) << child.out();
                    EXPECT_FALSE(fs::exists(w.dir.file(file + ".tmp"))) << file << ": a left-over was not taken over";
                }
                EXPECT_NE(child.out().find("Saved the world 'default'"), std::string::npos) << child.out();
            } else {
                EXPECT_EQ(child.out().find("Saved the world"), std::string::npos) << child.out();
                EXPECT_TRUE(_line_with(child.err(), {"Server stopped; the world 'default' is not saved in full: " +
                                                     named + " could not be written"}))
                    << child.err();
                for (size_t i = 0; i < c.files.size(); ++i) {
                    const std::string &file = c.files[i];
                    EXPECT_EQ(fs::exists(w.dir.file(file)) ? test_read_text(w.dir.file(file)) : "(none)", before[i])
                        << file;
                }
            }
        }
    }
    // What the mended runs wrote is there after a restart.
    ServerChild child;
    ASSERT_TRUE(child.start(w.dir.path(), w.args));
    ASSERT_TRUE(child.write_stdin("print('items ' .. #Worlds.current():items())\n"
                                  "print('pollution ' .. Climate.pollution().value)\n"
                                  "print('time ' .. tostring(Worlds.current():getTime() >= 900000))\n/quit\n"));
    EXPECT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    EXPECT_TRUE(_line_with(child.out(), {"items 1"})) << child.out();
    EXPECT_TRUE(_line_with(child.out(), {"pollution 7"})) << child.out();
    EXPECT_TRUE(_line_with(child.out(), {"time true"})) << child.out();
}

// The chunk log stops taking writes during a session (the process may write no file past half the log's size: the
// server gets "File too large" for its next record, as it would get "No space left on device" from a full disk, and
// cannot write the compacted copy that would bring the log back either): the server stays up, the terminal is told
// when the write fails, and the stop line says the world is not saved in full, naming the file, in place of "Saved
// the world". When the limit is lifted before the stop, the stop's last try at the log brings it back: the terminal
// is told, the edit made while the log was read-only is saved, and the world is saved in full.
TEST(ServerWorldFilesOpen, ALogThatTurnsReadOnlyIsToldAndTheStopSaysWhatWasNotSaved) {
    for (const bool mended : {false, true}) {
        SCOPED_TRACE(mended ? "the limit lifted before the stop" : "read-only to the end");
        World w;
        w.make();
        if (HasFatalFailure()) {
            return;
        }
        const std::string chunks = w.dim + "/chunks.hmr";
        // The server is started with SIGXFSZ at its default action, as from a shell: it must ignore the signal
        // itself, so that a write past the size limit fails with EFBIG instead of ending it.
        struct sigaction fatal = {}, previous = {};
        fatal.sa_handler = SIG_DFL;
        ASSERT_EQ(sigaction(SIGXFSZ, &fatal, &previous), 0);
        ServerChild child;
        const bool started = child.start(w.dir.path(), w.args);
        sigaction(SIGXFSZ, &previous, nullptr);
        ASSERT_TRUE(started);
        ASSERT_TRUE(child.write_stdin("print('up')\n"));
        ASSERT_TRUE(child.wait_stdout("up\n")) << child.out() << child.err();
        const uint64_t size = fs::file_size(w.dir.file(chunks));
        // The soft limit, which a write meets; the hard one stays where it was, so that the test may lift the soft
        // one again.
        struct rlimit limit = {};
        ASSERT_EQ(prlimit(child.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
        const rlim_t unlimited = limit.rlim_cur;
        limit.rlim_cur = size / 2;
        ASSERT_EQ(prlimit(child.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
        // An edit makes its chunk dirty; the next save pass (every 5 s) writes it. A dip in the ground's top (at
        // y = -1): nothing falls into it.
        ASSERT_TRUE(child.write_stdin("print(Worlds.current():setBlock({12, -1, 9}, 't:air'))\n"));
        ASSERT_TRUE(child.wait_stdout("Could not write '" + chunks +
                                      "' (File too large): changes to its chunks are "
                                      "no longer saved"))
            << child.out() << child.err();
        if (mended) {
            limit.rlim_cur = unlimited;
            ASSERT_EQ(prlimit(child.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
        }
        ASSERT_TRUE(child.write_stdin("/quit\n"));
        EXPECT_EQ(child.wait_exit(), 0) << child.out() << child.err();
        if (!mended) {
            EXPECT_EQ(child.out().find("Saved the world"), std::string::npos) << child.out();
            EXPECT_TRUE(_line_with(child.err(), {"Server stopped; the world 'default' is not saved in full: '" +
                                                 chunks + "' could not be written"}))
                << child.err();
            continue;
        }
        EXPECT_TRUE(
            _line_with(child.out(), {"'" + chunks + "' is written again: changes to its chunks are saved again"}))
            << child.out();
        EXPECT_NE(child.out().find("Saved the world 'default'"), std::string::npos) << child.out() << child.err();
        ServerChild again;
        ASSERT_TRUE(again.start(w.dir.path(), w.args));
        ASSERT_TRUE(again.write_stdin("print('block ' .. Worlds.current():getBlock({12, -1, 9}).id)\n/quit\n"));
        EXPECT_EQ(again.wait_exit(), 0) << again.out() << again.err();
        EXPECT_TRUE(_line_with(again.out(), {"block t:air"})) << again.out();
    }
}

} // namespace files_open

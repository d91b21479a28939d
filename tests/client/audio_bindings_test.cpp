// The Audio script module from a console session: playing and steering sounds, volumes, channels and
// devices, the errors scripts get, and what it answers with the engine off.
#include "audio_fixture.h"

#include "client/audio_bindings.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/config.h"
#include "engine/events.h"

#include <mutex>

namespace {

class AudioBindingsTest : public AudioFixture {
protected:
    void SetUp() override {
        AudioFixture::SetUp();
        sound_asset("base/sounds/ui/click.ogg");
    }
    void console_start() {
        ASSERT_NE(console_init(), nullptr);
        ASSERT_TRUE(audio_bindings_register());
        listener_ = events_listen(events_type_register("console:output"), _on_output, this);
        session_ = console_session_create_inline("audio");
        ASSERT_NE(session_, nullptr);
    }
    void TearDown() override {
        if (session_) {
            console_session_destroy(session_);
        }
        events_unlisten(listener_);
        console_shutdown();
        AudioFixture::TearDown();
    }
    // Runs a chunk with return values as a function and returns what its values printed.
    std::string eval(const std::string &lua) { return run("(function() " + lua + " end)()"); }
    // Runs a line and returns what it printed (lines joined by "\n").
    std::string run(const std::string &lua) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.clear();
        }
        EXPECT_TRUE(console_session_execute(session_, lua.c_str()));
        console_session_pump(session_);
        events_flush();
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const std::string &line : lines_) {
            out += (out.empty() ? "" : "\n") + line;
        }
        return out;
    }

private:
    static void _on_output(const event_t *event, void *user) {
        auto *self = static_cast<AudioBindingsTest *>(user);
        const char *bytes = static_cast<const char *>(event->data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(bytes + CONSOLE_OUTPUT_TEXT_OFFSET, event->size - CONSOLE_OUTPUT_TEXT_OFFSET - 1);
    }

    console_session_t *session_ = nullptr;
    uint64_t listener_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace

TEST_F(AudioBindingsTest, PlayEmitStopAndPlaying) {
    audio_start();
    console_start();
    // The options' channel: "ui" is channel 4; a name no channel has keeps "interaction" (3).
    std::string h = eval("h = Audio.play('base:sounds/ui/click', {channel = 'ui', volume = 0.5, loop = true}) "
                         "return h");
    ASSERT_FALSE(h.empty());
    audio_voice_t v = voice(static_cast<uint32_t>(std::stoul(h)));
    EXPECT_EQ(v.channel, 4u);
    EXPECT_FLOAT_EQ(v.gain, 0.5f);
    EXPECT_EQ(v.loop, 1);
    std::string other = eval("return Audio.play('base:sounds/ui/click', {channel = 'nowhere', fadeIn = 2})");
    v = voice(static_cast<uint32_t>(std::stoul(other)));
    EXPECT_EQ(v.channel, 3u);
    EXPECT_FLOAT_EQ(v.fade_rate, 0.5f);
    EXPECT_EQ(eval("return Audio.playing(h)"), "true");

    std::string e = eval("return Audio.emit('base:sounds/ui/click', 1, 2, 3, {refDist = 2, maxDist = 10})");
    v = voice(static_cast<uint32_t>(std::stoul(e)));
    EXPECT_EQ(v.positional, 1);
    EXPECT_EQ(v.position[2], 3.0f);
    EXPECT_EQ(v.reference_distance, 2.0f);
    EXPECT_EQ(v.maximum_distance, 10.0f);
    EXPECT_EQ(v.channel, 3u);

    update();
    run("Audio.stop(h, 1.5)");
    v = voice(static_cast<uint32_t>(std::stoul(h)));
    EXPECT_EQ(v.fade_target, 0.0f);
    EXPECT_FLOAT_EQ(v.fade_rate, 1.0f / 1.5f);
    run("Audio.stopAll()");
    EXPECT_EQ(voice(static_cast<uint32_t>(std::stoul(e))).fade, 0.0f);

    // All 64 voices busy: nil. (First the silenced voices end in the mixer and are swept.)
    for (int i = 0; i < 400 && !voices().empty(); ++i) {
        thread_sleep_ms(5);
    }
    update();
    EXPECT_EQ(eval("local n = 0 for i = 1, 70 do if Audio.play('base:sounds/ui/click', {loop = true}) then n = n + 1 "
                   "end end return n, Audio.play('base:sounds/ui/click')"),
              "64\tnil");

    // Arguments of the wrong kind raise Lua's argument errors.
    for (const char *line : {"Audio.play()", "Audio.emit('k', 1, 'two', 3)", "Audio.stop('h')", "Audio.playing()"}) {
        std::string out = run(line);
        EXPECT_NE(out.find("bad argument"), std::string::npos) << line << ": " << out;
    }
}

// volume: "master" is clamped and stored at once; a channel's new volume is what the mixer applies from the
// next frame on; an unknown name raises "unknown audio channel '%s'".
TEST_F(AudioBindingsTest, VolumesChannelsAndDevices) {
    audio_start();
    console_start();
    EXPECT_EQ(eval("return Audio.volume('master', 2)"), "1");
    EXPECT_EQ(config_float_get("audio.volume.master"), 1.0);
    EXPECT_EQ(eval("return Audio.volume('master', -1)"), "0");
    update();
    EXPECT_EQ(eval("return Audio.volume('music', 0.5)"), "1");
    events_flush();
    update();
    EXPECT_EQ(eval("return Audio.volume('music')"), "0.5");
    EXPECT_NE(eval("return Audio.volume('elevator')").find("unknown audio channel 'elevator'"), std::string::npos);
    EXPECT_EQ(eval("return table.concat(Audio.channels(), ',')"), "music,ambience,environment,interaction,ui");
    EXPECT_EQ(eval("return type(Audio.devices())"), "table");
    EXPECT_EQ(eval("return Audio.device()"), "");
    EXPECT_EQ(eval("return Audio.device('nowhere')"), "") << "the switch happens at the next frame";
    events_flush();
    log_capture_begin();
    update();
    log_capture_end();
    EXPECT_EQ(eval("return Audio.device()"), "nowhere");
    EXPECT_EQ(eval("return Audio.device(42)"), "nowhere") << "a number counts as a name";
    events_flush();
    log_capture_begin();
    update();
    log_capture_end();
    EXPECT_EQ(eval("return Audio.device()"), "42");
}

// With the engine off the module answers without error: no sound, volume 0, empty lists, no device.
TEST_F(AudioBindingsTest, EngineOff) {
    engine_start("{}");
    console_start();
    EXPECT_EQ(eval("return Audio.play('base:sounds/ui/click')"), "nil");
    EXPECT_EQ(eval("return Audio.volume('master')"), "0");
    EXPECT_EQ(eval("return Audio.volume('music', 1)"), "0");
    EXPECT_EQ(eval("return #Audio.channels(), #Audio.devices()"), "0\t0");
    EXPECT_EQ(eval("return Audio.device()"), "");
    EXPECT_EQ(eval("return Audio.playing(257)"), "false");
}

#!/usr/bin/python3
"""Synthesises the world sounds of the vanilla content with sox and points the definitions at them.

    /usr/bin/python3 tools/gen_sounds.py [repository root]

Every sound is filtered noise or a few tones shaped by sox (deterministic: sox's noise generator is
seeded with -R), mono at 22050 Hz, Ogg Vorbis at quality 0. Levels are matched by RMS: one-shots to
ONE_SHOT_RMS dBFS and loops to LOOP_RMS dBFS, never with a peak above PEAK_MAX dBFS. Loops are made
seamless by cross-fading their tail into their head (equal-power), so the last sample runs on into the
first. The script prints peak and RMS of every file as `sox stats` reports them.

Writes plugins/vanilla/assets/base/sounds/... and sets the block "sounds", weather "sound" effects,
lightning "sound" and climate ambience "sounds" keys of the definitions (other keys are left alone).
"""
import json
import os
import subprocess
import sys
import tempfile

RATE = 22050
ONE_SHOT_RMS = -20.0
LOOP_RMS = -26.0
PEAK_MAX = -1.0
FADE = "fade h"

# One-shots: name -> (seconds, sox synth arguments, effects). Numbered variants (walk2...) are what the
# audio engine picks between.
_STEP = {
    "stone": (0.12, ["brownnoise"], ["highpass", "400", "lowpass", "3000"]),
    "soil": (0.14, ["brownnoise"], ["lowpass", "900"]),
    "sand": (0.16, ["whitenoise"], ["bandpass", "3500", "1.5k"]),
    "wood": (0.14, ["pinknoise"], ["bandpass", "500", "300", "lowpass", "2000"]),
    "leaves": (0.2, ["whitenoise"], ["highpass", "2500", "tremolo", "40", "80"]),
    "glass": (0.18, ["sine", "2600", "sine", "3350"], []),
    "snow": (0.18, ["whitenoise"], ["bandpass", "1800", "1k", "lowpass", "4000"]),
}


def one_shots():
    out = {}
    for family, (length, synth, effects) in _STEP.items():
        for action, scale, pitch in (("walk", 1.0, 0), ("land", 1.6, -300), ("place", 1.3, 200),
                                     ("break", 2.2, -150)):
            for variant in ((1, 2) if action == "walk" else (1,)):
                name = f"blocks/{family}/{action}" + ("" if variant == 1 else str(variant))
                extra = ["pitch", str(pitch + (120 if variant == 2 else 0))] if pitch or variant == 2 else []
                out[name] = (length * scale, synth, effects + extra, False)
    # Liquids: the sound heard while submerged is a muffled loop; entering and leaving are splashes.
    out["blocks/liquid/enter"] = (0.45, ["pinknoise"], ["lowpass", "2500", "highpass", "200"], False)
    out["blocks/liquid/exit"] = (0.3, ["pinknoise"], ["lowpass", "3500", "highpass", "400"], False)
    out["blocks/liquid/submerged"] = (6.0, ["brownnoise"], ["lowpass", "350", "tremolo", "0.4", "30"], True)
    out["blocks/lava/submerged"] = (6.0, ["brownnoise"], ["lowpass", "250", "tremolo", "0.7", "50"], True)
    # Generic fallbacks the client plays for blocks without their own sounds.
    out["walk"] = out["blocks/stone/walk"]
    out["land"] = out["blocks/stone/land"]
    out["place"] = out["blocks/stone/place"]
    out["use"] = out["blocks/stone/break"]
    out["jump"] = (0.1, ["brownnoise"], ["lowpass", "1200"], False)
    out["pickup"] = (0.12, ["sine", "880-1320"], [], False)
    out["falling"] = (4.0, ["pinknoise"], ["highpass", "600", "lowpass", "5000", "tremolo", "0.5", "20"], True)
    # Weather beds, thunder and the climates' ambience loops.
    out["weather/rain"] = (8.0, ["pinknoise"], ["highpass", "600", "lowpass", "7000"], True)
    out["weather/wind"] = (8.0, ["brownnoise"], ["bandpass", "400", "300", "tremolo", "0.15", "70"], True)
    out["weather/thunder"] = (3.5, ["brownnoise"], ["lowpass", "300", "reverb", "60", "overdrive", "8"], False)
    out["ambience/forest"] = (10.0, ["pinknoise"], ["bandpass", "900", "600", "tremolo", "0.1", "40"], True)
    out["ambience/desert"] = (10.0, ["brownnoise"], ["bandpass", "250", "200", "tremolo", "0.07", "60"], True)
    out["ambience/swamp"] = (10.0, ["brownnoise"], ["lowpass", "700", "tremolo", "2.5", "30"], True)
    out["ambience/tundra"] = (10.0, ["whitenoise"], ["bandpass", "1500", "500", "tremolo", "0.12", "80"], True)
    out["ambience/taiga"] = (10.0, ["pinknoise"], ["bandpass", "600", "400", "tremolo", "0.09", "50"], True)
    out["ambience/default"] = (10.0, ["pinknoise"], ["bandpass", "700", "500", "tremolo", "0.1", "40"], True)
    out["ambience/underground"] = (10.0, ["brownnoise"], ["lowpass", "180", "tremolo", "0.05", "40"], True)
    return out


def sox(*args):
    subprocess.run(["sox", *args], check=True, capture_output=True)


def stats(path):
    result = subprocess.run(["sox", path, "-n", "stats"], check=True, capture_output=True, text=True)
    values = {}
    for line in result.stderr.splitlines():
        parts = line.rsplit(None, 1)
        if len(parts) == 2:
            values[parts[0].strip()] = parts[1]
    return float(values["Pk lev dB"]), float(values["RMS lev dB"])


def render(name, length, synth, effects, loop, tmp, seed):
    raw = os.path.join(tmp, "raw.wav")
    if loop:
        # Render a crossfade's worth more, then lay the faded-out tail over the faded-in head.
        x = min(1.5, length / 4)
        sox("-R", "-n", "-r", str(RATE), "-c", "1", "-b", "16", raw, "synth", f"{length + x}", *synth, *effects,
            "trim", "0", f"{length + x}")
        head = os.path.join(tmp, "head.wav")
        tail = os.path.join(tmp, "tail.wav")
        sox(raw, head, "trim", "0", f"{length}", *FADE.split(), f"{x}")
        sox(raw, tail, "trim", f"{length}", f"{x}", *FADE.split(), "0", f"{x}", f"{x}", "pad", "0",
            f"{length - x}")
        mixed = os.path.join(tmp, "mixed.wav")
        sox("-m", "-v", "1", head, "-v", "1", tail, mixed)
        raw = mixed
    else:
        sox("-R", "-n", "-r", str(RATE), "-c", "1", "-b", "16", raw, "synth", f"{length}", *synth, *effects,
            "trim", "0", f"{length}", "fade", "q", "0.004", f"{length}", f"{length * 0.7}")
    _, rms = stats(raw)
    peak, _ = stats(raw)
    gain = (LOOP_RMS if loop else ONE_SHOT_RMS) - rms
    gain = min(gain, PEAK_MAX - peak)
    return raw, gain


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    base = os.path.join(root, "plugins", "vanilla", "assets", "base")
    out_dir = os.path.join(base, "sounds")
    with tempfile.TemporaryDirectory() as tmp:
        for seed, (name, (length, synth, effects, loop)) in enumerate(sorted(one_shots().items())):
            raw, gain = render(name, length, synth, effects, loop, tmp, seed)
            path = os.path.join(out_dir, name + ".ogg")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            sox(raw, "-C", "0", path, "gain", f"{gain:.2f}")
            peak, rms = stats(path)
            print(f"{name:28s} {'loop' if loop else 'shot'} peak {peak:6.2f} dBFS  rms {rms:6.2f} dBFS")
    wire(base)


FAMILIES = {
    "stone": ["stone", "granite", "basalt", "slate", "ores/coal_ore", "ores/copper_ore", "ores/iron_ore",
              "ores/gold_ore", "furnace"],
    "soil": ["dirt", "grass", "clay"],
    "sand": ["sand", "gravel"],
    "snow": ["snow"],
    "wood": ["wood/oak_log", "wood/birch_log", "wood/spruce_log", "wood/planks", "chest", "torch"],
    "leaves": ["wood/oak_leaves", "wood/birch_leaves", "wood/spruce_leaves"],
    "glass": ["glass", "ice"],
}


def edit(path, change):
    with open(path) as f:
        data = json.load(f)
    change(data)
    with open(path, "w") as f:
        f.write(json.dumps(data, indent=4) + "\n")


def wire(base):
    for family, blocks in FAMILIES.items():
        keys = {k: f"base:sounds/blocks/{family}/{k}" for k in ("place", "walk", "land")}
        keys["jump"] = keys["walk"]
        for block in blocks:
            edit(os.path.join(base, "blocks", block + ".json"), lambda d, keys=keys: d.__setitem__("sounds", keys))
    liquid = {"place": "base:sounds/blocks/liquid/enter", "enter": "base:sounds/blocks/liquid/enter",
              "exit": "base:sounds/blocks/liquid/exit", "submerged": "base:sounds/blocks/liquid/submerged"}
    for block in ("water", "steam"):
        edit(os.path.join(base, "blocks", block + ".json"), lambda d: d.__setitem__("sounds", liquid))
    lava = dict(liquid, submerged="base:sounds/blocks/lava/submerged")
    edit(os.path.join(base, "blocks", "lava.json"), lambda d: d.__setitem__("sounds", lava))

    def weather(bed, volume, thunder=False):
        def change(d):
            effects = [e for e in d.get("effects", []) if e.get("type") != "sound"]
            effects.append({"type": "sound", "sound": f"base:sounds/weather/{bed}", "volume": volume, "loop": True})
            for e in effects:
                if thunder and e.get("type") == "lightning":
                    e["sound"] = "base:sounds/weather/thunder"
            d["effects"] = effects
        return change
    edit(os.path.join(base, "weather", "rain.json"), weather("rain", 0.8))
    edit(os.path.join(base, "weather", "storm.json"), weather("rain", 1.0, thunder=True))
    edit(os.path.join(base, "weather", "snow.json"), weather("wind", 0.6))
    edit(os.path.join(base, "weather", "fog.json"), weather("wind", 0.3))

    for climate in ("default", "forest", "desert", "swamp", "tundra", "taiga"):
        def change(d, climate=climate):
            d.setdefault("ambience", {})["sounds"] = {
                "submerged": "base:sounds/blocks/liquid/submerged",
                "environment": {
                    "surface": {"any": {"loop": f"base:sounds/ambience/{climate}"}},
                    "underground": {"any": {"loop": "base:sounds/ambience/underground"}},
                },
            }
        edit(os.path.join(base, "climates", climate + ".json"), change)


if __name__ == "__main__":
    main()

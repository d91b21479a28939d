#!/usr/bin/env bash
# Writes the small sound files that the audio decoder's tests read and its fuzz driver starts from
# (tools/fuzz/corpus/client_audio/): short tones in the containers and sample formats the decoder meets.
# They are committed; run this again only to change them. Needs sox (installed by `make setup`).
set -euo pipefail

out="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/fuzz/corpus/client_audio"
mkdir -p "$out"
cd "$out"
# (found_*.bin are inputs the fuzz driver found; they stay)
rm -f ./*.ogg ./*.wav

tone() { sox -n "$@"; }

# Ogg Vorbis: the output format itself (kept as it is) and a mono stream at another rate (converted).
tone -r 48000 -c 2 tone_48k_stereo.ogg synth 0.25 sine 440 sine 660 vol 0.5
tone -r 44100 -c 1 tone_44k_mono.ogg synth 0.2 sine 330 vol 0.5
# A stream of several audio pages, whose last page's position (the declared length) tests change.
tone -r 48000 -c 2 tone_48k_stereo_3s.ogg synth 3 sine 440 sine 660 vol 0.5
# A valid stream with more channels than the decoder accepts (8): refused before decoding.
tone -r 44100 -c 9 tone_44k_9ch.ogg synth 0.05 sine 440 vol 0.5
# WAV in the sample formats of the loader: integer PCM of 8, 16 and 24 bits, float, and both ADPCMs.
tone -r 22050 -c 1 -b 16 -e signed-integer tone_22k_mono_s16.wav synth 0.1 sine 440 vol 0.5
tone -r 48000 -c 2 -b 32 -e floating-point tone_48k_stereo_f32.wav synth 0.1 sine 440 sine 660 vol 0.5
tone -r 8000 -c 1 -b 8 -e unsigned-integer tone_8k_mono_u8.wav synth 0.1 sine 440 vol 0.5
tone -r 32000 -c 2 -b 24 -e signed-integer tone_32k_stereo_s24.wav synth 0.05 sine 440 sine 660 vol 0.5
tone -r 22050 -c 1 -e ima-adpcm tone_22k_mono_ima.wav synth 0.1 sine 440 vol 0.5
tone -r 11025 -c 2 -e ms-adpcm tone_11k_stereo_ms.wav synth 0.1 sine 440 sine 660 vol 0.5
ls -l "$out"

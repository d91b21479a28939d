// The updater: keeps the client current from the update server.
//
// The install is where this run found it (updater_install_set): the client "holmgar" and the server "server" in
// the running program's folder, the base asset folder and the plug-in "vanilla" in the plug-ins folder in use.
// The updater's own files ("cache/update", its records) are in the working folder's cache. At start it reads the update
// manifest (JSON) over HTTP in the background and finds out whether another build for this platform ("linux-x64") is
// offered; the UI then offers it once, unless the player declined that build before. On request it downloads the
// build's archives (zstd-compressed tar files), unpacks them into "cache/update/staging" and marks the build staged.
// When the client exits, the staged install entries replace the installed ones, the replaced ones kept aside under
// ".old" names, and the client starts itself again; the next start removes those leftovers.
//
// Downloaded programs are run, so only the project's signed releases are ever installed:
// - the manifest comes with a detached Ed25519 signature at the manifest URL with ".sig" appended (128
//   hexadecimal digits), checked against the public key built into the client (shell/updater_key.h); a manifest
//   that does not verify is refused and the one held before stays. Without a built-in key the updater is off.
// - every component of a release carries its "size" (the archive's exact byte count, also its download cap) and
//   its "sha256" (64 hexadecimal digits); an archive is unpacked only when its checksum matches.
// - addresses are https, or plain http to this computer only (shell/updater_net.h).
// - only the install entries "holmgar", "server", "assets" and "plugins/vanilla" are ever replaced
//   (shell/updater_archive.h): never worlds, configuration, caches, screenshots or logs. An archive or a staging
//   folder naming anything else, or more than 32 entries, is refused whole; an apply that fails part way moves
//   every entry it moved back.
// - the replaced entries wait beside their places as "holmgar.old", "server.old", "<assets>.old" and
//   "<plugins>.vanilla.old" (a "plugins/vanilla.old" folder would be loaded as a second plug-in at the next start).
//   These names are recorded in "cache/update-leftovers.json" before anything is moved, and the clean-up
//   removes only recorded names of those four entries: a file of the player's that ends in ".old" is never
//   touched. A recorded entry whose new copy is missing (an apply cut short) is moved back instead.
//
// Going back: the updater offers, and installs without being told the version, only a release whose version is
// not older than the running one ("1.2" order: numbers compared from the left; a text that is no version counts
// as older). An older release is installed only when the player names it (Updater.update("0.8.0")).
//
// Old manifests: a manifest's age is the newest release it lists (its highest version, with that entry's commit).
// The newest one seen so far is kept per manifest URL in "cache/update-seen.json"; a manifest whose newest release is
// older (or that lists none), or is the same version of another build, is refused: an old signed manifest that
// someone hands back cannot bring back the offers it made then, and a release is one build, so another manifest for
// it is a replay of one signed before or after the one taken.
//
// Manifest keys read: "latest"; "versions"[i] with "version", "commit", "released", "notes" and "platforms" whose
// "linux-x64" object holds the components "content", "client" and "server", each with "file" (absolute or
// relative to the manifest URL), "size", "unpacked" (1 to 536870912) and "sha256".
//
// Configuration keys (registered by updater_init): "updater.manifest_url" (string, empty by default: the updater
// is off until a release server is configured), "updater.timeout_ms" (int, 2500), "updater.declined" (JSON array
// of "<version> <commit>", at most 16, newest last). They and the script functions of updater_bindings.h are
// the player's own: they are not offered to sandboxed (server-supplied) scripts.
//
// Threads: one worker at a time (check or download), guarded by the busy flag. The state, the prompt, busy,
// cancel and the byte counters are atomics any thread reads without a lock; the texts, the held manifest and the
// URL are guarded by the updater's mutex, which a worker holds only to read the manifest or write results, never
// during a transfer. updater_relaunch and updater_shutdown run on the main thread after the UI has stopped.
#pragma once

#include <cstdint>

// updater_state_get values.
enum updater_state_t : int32_t {
    UPDATER_STATE_DISABLED = 0,    // no manifest URL, no built-in key, or no HTTP library
    UPDATER_STATE_CHECKING = 1,    // a manifest check is running
    UPDATER_STATE_UP_TO_DATE = 2,  // the offered build is the running one, or nothing is offered for this platform
    UPDATER_STATE_AVAILABLE = 3,   // another build is offered
    UPDATER_STATE_DOWNLOADING = 4, // a download is running
    UPDATER_STATE_STAGED = 5,      // a build is unpacked in the staging folder and is applied on exit
    UPDATER_STATE_FAILED = 6,      // the last check or download failed; the error says why
};

// What the UI and the script functions show; filled by updater_status_get.
struct updater_status_t {
    int32_t state;
    uint8_t busy;
    double progress; // bytes done / bytes total, at most 1; 0 while the total is 0
    char error[160];
    char offered_version[32];
    char offered_commit[24];
    char staged_version[32];
    char staged_commit[24];
    char notes[240]; // of the offered version's entry, or of the default entry when nothing is offered
};

// One release of the manifest; filled by updater_versions_get.
struct updater_version_t {
    char version[32];
    char commit[24];
    char released[32];
    char notes[240];
    uint8_t available; // the entry has files for this platform
    uint8_t current;   // version and commit equal the running build's
};

// Platform key of this build's components in the manifest.
#define UPDATER_PLATFORM "linux-x64"
// Most entries one apply moves.
constexpr uint32_t UPDATER_APPLY_ENTRIES_MAX = 32;

// Once per process while initialised (a second call returns true at once): registers the configuration keys,
// removes leftovers of an applied update, and starts the first check unless the updater is off (no URL, an
// address it may not fetch, no built-in key, or no HTTP library). False only when the mutex cannot be made.
bool updater_init(void);
// Cancels and joins the worker and frees what the updater holds; nothing when not initialised.
void updater_shutdown(void);

int32_t updater_state_get(void);
// True once per offered build: changes the prompt flag from 1 to 0. The UI opens its offer then.
bool updater_prompt_take(void);
// Whether a build is staged (and will be applied at exit).
bool updater_relaunch_pending(void);
// Fills the record (zeroed first; null is ignored); the texts only while initialised.
void updater_status_get(updater_status_t *out);
// One record per object entry of the held manifest's "versions", in order, at most max; returns how many. 0 when
// not initialised, without a manifest, or for a null or zero argument.
uint64_t updater_versions_get(updater_version_t *out, uint64_t max);

// Takes the bytes of a manifest whose signature verified, as they came from the URL (the check worker calls it):
// refuses one that is not a JSON object or is not as new as the manifest seen before at that URL (an older newest
// release, or another build of the same version; the state becomes failed, the manifest held before stays), else
// holds it, records its newest release for the URL and works out the offer: the state, the offered version and the
// prompt.
void updater_manifest_take(const char *url, const char *text, uint64_t size);
// Starts a manifest check; false when not initialised, off, while a build is staged or while a worker runs.
bool updater_check_start(void);
// Starts downloading the given version (null or empty: the offered one); false when not initialised, off, while a
// build is staged or while a worker runs. A version the held manifest does not list fails in the worker.
bool updater_download_start(const char *version);
// Asks the running download to stop at its next progress report.
void updater_download_cancel(void);
// Declines the offered build: it is listed in "updater.declined" and not offered again.
void updater_decline(void);
// Removes the recorded ".old" leftovers of an applied update (and moves back an entry whose new copy is missing).
void updater_leftovers_clean(void);
// At exit: applies a staged build and starts the new client with the same arguments; nothing unless staged, and
// nothing after updater_relaunch_hold.
void updater_relaunch(int32_t argc, char **argv);
// The run ends without the player quitting (a signal, which anyone allowed to signal the program can send): the
// staged build is not applied at this exit. The client's entry calls it before updater_relaunch.
void updater_relaunch_hold(void);
// Where the install entries live in this run: the running program's folder (the client and the server), the base
// asset folder and the plug-ins folder. Null keeps a value: by default the folder of /proc/self/exe, "assets" and
// "plugins". The client's entry sets the folders it runs with before updater_init.
void updater_install_set(const char *program_folder, const char *assets_folder, const char *plugins_folder);

// The updater's archive reader: unpacks an update archive, a zstd frame holding a tar stream (POSIX ustar with
// GNU long names), into the staging folder.
//
// An archive comes from the update server, so it is read as outside input even after its checksum matched: the
// decompressed size must be exactly the one the manifest gives (at most 512 MiB), every header is bounded by the
// data, and the whole archive is checked before the first file is written, so a refused archive writes nothing.
// Refused whole are: a path that is empty, absolute, has a drive letter, a backslash, a ".." component or a
// character outside letters, digits and "._-+/"; a link, a device or any other special entry; and a path
// outside the install entries the updater may replace:
//
//   "holmgar"          the client program (a file)
//   "server"           the server program (a file)
//   "assets"           the client's asset folder and everything in it
//   "plugins/vanilla"  the content plug-in's folder and everything in it (the folder "plugins" itself only as a
//                      folder entry)
//
// Components "." and names merely containing dots are allowed; "./" prefixes are dropped. GNU long names ("L"
// entries) name the next entry; pax headers ("x", "g") are skipped as metadata, unless they give a path, which
// refuses the archive (its entries would otherwise land under other names). A file entry with any execute bit in
// its mode is made executable.
//
// No shared state; runs on the updater's worker thread.
#pragma once

#include <cstdint>

// Largest decompressed size of one archive: 512 MiB.
constexpr uint64_t UPDATER_ARCHIVE_UNPACKED_MAX = 536870912ull;

// Decompresses the archive and extracts it into folder (created with its parents). False with a short lower-case
// reason in error: "the manifest's unpacked size is not plausible", "the download does not unpack (corrupt or
// truncated)", "cannot create the staging folder", "malformed archive entry", "archive entry runs past the end",
// "an archived path is too long", "the archive contains an unsafe path", "the archive names a path in a form we do not
// read", "the archive contains a link or a special file", "the archive holds something the updater does not install",
// "cannot create a folder from the archive" or "cannot write the unpacked files". Files written before a write failure
// stay (the caller removes the whole updater folder).
bool updater_archive_unpack(const void *data, uint64_t size, uint64_t unpacked_size, const char *folder, char *error,
                            uint64_t error_capacity);

// True when the clean relative path (no "." or empty components, no trailing '/') lies inside one of the install
// entries above; directory tells whether the entry is a folder.
bool updater_archive_path_installable(const char *path, bool directory);

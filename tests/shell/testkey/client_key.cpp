// The built-in key of the client that the updater's program tests run (holmgar_testkey): the public half of the test
// release key pair, whose secret half is tests/data/updater/test_release.key, so that those tests can sign manifests
// with tools/update_sign as a release is signed. Only that test program is built with it.
#define HOLMGAR_UPDATE_PUBLIC_KEY "98b24dfe336ced6fb555616ac9c0fdff34d7e82459bd379c6d8844dbc3b2bc20"
#include "shell/updater_key.cpp"

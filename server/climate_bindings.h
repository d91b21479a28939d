// The Climate and Weather script modules of the server: climates and the climate map, ambient temperatures,
// worldgen readouts, rivers, forecasts, pollution and greenhouse; current and forced weather, blobs, wind and
// lightning.
//
// Every function takes an optional dimension number counted from 1 (default 1: the open world's first
// dimension). Without an open world or for a whole number outside 1 to the dimension count, readers answer nil
// and setters false; a number that is no dimension (NaN, an infinity, a fraction) is an error. Columns and
// positions are refused as the world functions refuse them (not finite, or outside the world: the errors of
// server/block_bindings.h), and so is every value the world would keep that it cannot hold: a pollution or
// greenhouse level outside 0 to the float range, a wind speed or direction, lightning colour or intensity that is
// not a finite float, a forced duration outside the u32 ticks. Each error names the value; nothing changes.
// Temperatures are kelvin, wind speeds metres per second, directions radians (0 along +X). The functions run
// on the calling console session's thread and read through the world service, the weather service and the
// climate model, which take their own locks. Climate.map and Climate.riverStats bound their rectangles before
// anything is allocated (64 climate cells of radius; the river lattice's own cell cap).
#pragma once

// Registers the seventeen Climate and Weather functions; true when all registered. Called once by the server's
// start-up after the weather service has started.
bool climate_commands_register(void);

// The world service's dropped-item calls that the Worlds script module uses, declared here until the world
// tick's dropped items join the world service (server/world_service.h then declares the same functions and
// this header and server/world_items_seam.cpp go).
#pragma once

#include <cstdint>

// One dropped item stack: its cell, its place inside the cell, the face it lies against, its orientation,
// its item index and count.
struct dropped_item_t {
    uint32_t id;
    int32_t x;
    int32_t y;
    int32_t z;
    float ox;
    float oy;
    float oz;
    uint8_t face;
    uint8_t orientation;
    uint16_t item;
    uint32_t count;
};

// Drops count of the item into the cell now: the id of the stack, 0 when refused.
uint32_t world_service_item_spawn_sync(uint16_t dim, int32_t x, int32_t y, int32_t z, const char *item_id,
                                       uint32_t count);
// Removes the stack; false when no stack has the id.
bool world_service_item_remove_sync(uint16_t dim, uint32_t id);
// Copies the first min(count, capacity) stacks in list order; returns the dimension's stack count.
uint64_t world_service_items_get(uint16_t dim, dropped_item_t *out, uint64_t capacity);
// The stacks whose cell lies within the radius on every axis: copies the first capacity and returns how many
// matched.
uint64_t world_service_items_near(uint16_t dim, int32_t x, int32_t y, int32_t z, int32_t radius, dropped_item_t *out,
                                  uint64_t capacity);

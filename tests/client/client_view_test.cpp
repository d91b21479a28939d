// The client view: the empty table stands in when none is installed, and the ready-made network slots
// answer "no session" while no client session runs.
#include "client/client_view.h"

#include <gtest/gtest.h>

TEST(ClientView, EmptyTableAndSessionSlotsWithoutASession) {
    client_view_set(nullptr);
    const client_view_t *empty = client_view_get();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->camera_position_get, nullptr);
    EXPECT_EQ(empty->chat_message, nullptr);

    static client_view_t view{};
    client_view_session_slots_fill(&view);
    client_view_session_slots_fill(nullptr);
    client_view_set(&view);
    const client_view_t *v = client_view_get();
    EXPECT_EQ(v, &view);
    ASSERT_NE(v->chunk_store_get, nullptr);
    EXPECT_EQ(v->chunk_store_get(), nullptr);
    uint16_t weather = 7;
    EXPECT_FALSE(v->weather_at(0, 10, 10, &weather));
    EXPECT_EQ(weather, 0u);
    packet_player_action_t actions[4];
    EXPECT_EQ(v->player_actions_poll(actions, 4), 0u);
    client_network_player_t *players = reinterpret_cast<client_network_player_t *>(&view);
    EXPECT_EQ(v->players_get(&players), 0u);
    EXPECT_EQ(players, nullptr);
    EXPECT_EQ(v->camera_position_get, nullptr) << "the renderer's slots are left to the renderer";
    client_view_set(nullptr);
}

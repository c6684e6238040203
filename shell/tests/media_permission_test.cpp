/*
 * Checks grantMediaRequest against the app origin. Here a request is granted for a page that is
 * exactly the origin or continues it with "/" or "?", and only when audio is asked without video.
 * Camera requests, empty requests, longer hosts such as appx, and the origin appearing later
 * inside another URL are all refused.
 */
#include "permissions/media_permission.hpp"

#include <gtest/gtest.h>

using quorvel::desktop::grantMediaRequest;

TEST(MediaPermission, MicrophoneForTheAppsOwnPagesOnly) {
    constexpr std::string_view origin = "quorvel-app://app";
    struct Case {
        const char* page;
        bool audio, video, granted;
    } const cases[] = {
        {"quorvel-app://app/session/abc", true, false, true},
        {"quorvel-app://app", true, false, true},
        {"quorvel-app://app?x=1", true, false, true},
        {"quorvel-app://app/session/abc", true, true, false},  // camera too
        {"quorvel-app://app/session/abc", false, true, false},
        {"quorvel-app://app/", false, false, false},
        {"quorvel-app://app.evil.example/", true, false, false},
        {"quorvel-app://appx/", true, false, false},
        {"https://example.com/quorvel-app://app/", true, false, false},
        {"", true, false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(grantMediaRequest(c.page, origin, c.audio, c.video), c.granted) << c.page;
}

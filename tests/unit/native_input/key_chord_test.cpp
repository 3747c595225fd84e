/*
 * Checks how key names turn into keyboard events. send_key_chord resolves the whole list of names
 * before it sends anything, and media commands and browser actions look up such a list in a table
 * and end in the same kind of chord. The helper chord() builds the expected events, with codes and
 * flags written as numbers so that a wrong table entry cannot confirm itself. Each case uses its
 * own RecordingInjector, where events() holds the accepted sends and attempts() counts refused
 * ones too.
 */
#include <gtest/gtest.h>

#include "native/key_chords.h"
#include "native/key_tables.h"
#include "platform/input/recording_injector.h"

namespace kelvaro {
namespace {

InputEvent down(std::uint16_t code, std::uint32_t flags = 0) {
  return InputEvent::keyboard(code, 0, flags);
}
// The default is replaced, not extended, by an explicit flag: the release of an extended key must
// be given both bits, as the literal 3 does in the table below.
InputEvent up(std::uint16_t code, std::uint32_t flags = KEYEVENTF_KEYUP) {
  return InputEvent::keyboard(code, 0, flags);
}

// The events of a chord: modifiers down in order, the main key down and up,
// the modifiers up in reverse order. Exactly the four arrows and the left
// Windows key are extended; written out here rather than asked of the code.
std::vector<InputEvent> chord(std::vector<std::uint16_t> modifiers, std::uint16_t main_key) {
  // The extended bit is 1 and the key-up bit is 2, so the left arrow goes down with 1 and up with
  // 3, whereas Ctrl goes down with 0 and up with 2.
  const auto flag = [](std::uint16_t code) {
    const bool extended =
        code == 0x25 || code == 0x26 || code == 0x27 || code == 0x28 || code == 0x5B;
    return extended ? KEYEVENTF_EXTENDEDKEY : 0u;
  };
  std::vector<InputEvent> events;
  // Repeated modifiers are kept. Modifiers 0x10, 0x12, 0x12 with main key 0x37 give eight events:
  // three presses, the main key down and up, three releases.
  for (const auto code : modifiers) events.push_back(down(code, flag(code)));
  events.push_back(down(main_key, flag(main_key)));
  events.push_back(up(main_key, KEYEVENTF_KEYUP | flag(main_key)));
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    events.push_back(up(*it, KEYEVENTF_KEYUP | flag(*it)));
  }
  return events;
}

TEST(SendKeyChord, ParsesNamesAndSendsTheChord) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<InputEvent> events;
  };
  // Names are trimmed and lower-cased, so " C " is the key 0x43. Aliases are not merged: "ctrl"
  // with "control" presses the same key twice and releases it twice. "Delete" and "backspace"
  // share the code 0x08. Some rows spell out their events instead of using chord(), so the helper
  // is not the only yardstick.
  const Case cases[] = {
      {{"Ctrl", " C "}, {down(0x11), down(0x43), up(0x43), up(0x11)}},
      {{"ctrl", "a", "b"}, chord({0x11}, 0x42)},  // the last main key wins; A is never pressed
      {{"ctrl", "control", "x"},
       {down(0x11), down(0x11), down(0x58), up(0x58), up(0x11), up(0x11)}},
      {{"win", "left"}, {down(0x5B, 1), down(0x25, 1), up(0x25, 3), up(0x5B, 3)}},
      {{"Delete"}, chord({}, 0x08)},
      {{"DELETE"}, chord({}, 0x08)},
      {{"backspace"}, chord({}, 0x08)},
      {{"shift", "alt", "option", "7"}, chord({0x10, 0x12, 0x12}, 0x37)},
      {{"cmd", "META", "command", "z"}, chord({0x5B, 0x5B, 0x5B}, 0x5A)},
      {{"ctrl", "+"}, chord({0x11}, 0xBB)},
      {{"ctrl", "minus"}, chord({0x11}, 0xBD)},
      {{"up"}, chord({}, 0x26)},
      {{"down"}, chord({}, 0x28)},
      {{"right"}, chord({}, 0x27)},
      {{"Enter"}, chord({}, 0x0D)},
      {{"space"}, chord({}, 0x20)},
      {{"tab"}, chord({}, 0x09)},
      {{"esc"}, chord({}, 0x1B)},
      {{"escape"}, chord({}, 0x1B)},
      {{"F11"}, chord({}, 0x7A)},
      {{"0"}, chord({}, 0x30)},
      {{"volume_mute"}, chord({}, 0xAD)},
      {{"media_play_pause"}, chord({}, 0xB3)},
  };
  for (const auto& c : cases) {
    RecordingInjector injector;
    const auto outcome = send_key_chord(injector, c.keys);
    std::string joined;
    // Joins the names as the caller wrote them, since the message does not show the cleaned form:
    // the first row expects "Posted shortcut Ctrl+ C ." with both blanks.
    for (const auto& key : c.keys) joined += (joined.empty() ? "" : "+") + key;
    ASSERT_TRUE(outcome_ok(outcome)) << joined << ": " << outcome_error(outcome)->message;
    EXPECT_EQ(*outcome_result(outcome),
              AdapterActionResult("native", "keyboard_shortcut", "Posted shortcut " + joined + ".",
                                  true));
    EXPECT_EQ(injector.events(), c.events) << joined;
  }
}

TEST(SendKeyChord, InvalidChordsFailBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> keys;
    std::string message;
  };
  // A bad name anywhere spoils the chord, even next to a valid main key, as with "x" and "home".
  // The message shows the cleaned name, so "PageUp" is reported as "pageup" and two blanks as
  // nothing. An empty list counts as a chord without a main key.
  const Case cases[] = {
      {{"shift"}, "Shortcut must include a non-modifier key."},
      {{}, "Shortcut must include a non-modifier key."},
      {{"ctrl", "PageUp"}, "Unsupported shortcut key: pageup"},
      {{"  "}, "Unsupported shortcut key: "},
      {{""}, "Unsupported shortcut key: "},
      {{"a", "F1"}, "Unsupported shortcut key: f1"},
      {{"ctrl", "x", "home"}, "Unsupported shortcut key: home"},
      {{"\xC3\x84"}, "Unsupported shortcut key: \xC3\x84"},  // non-ASCII letters keep their case
      {{"*"}, "Unsupported shortcut key: *"},
  };
  for (const auto& c : cases) {
    RecordingInjector injector;
    const auto outcome = send_key_chord(injector, c.keys);
    ASSERT_FALSE(outcome_ok(outcome)) << c.message;
    EXPECT_EQ(*outcome_error(outcome),
              AdapterActionError("native", "keyboard_shortcut", AdapterErrorCode::invalid_payload,
                                 c.message));
    // Attempts are counted rather than events, because a send that was refused would leave no
    // event behind.
    EXPECT_EQ(injector.attempts(), 0u) << c.message;
  }
}

TEST(SendKeyChord, RefusedEventLeavesEarlierKeysDown) {
  RecordingInjector injector;
  // Sends count from one: Ctrl down and Shift down are accepted, and the press of T is the third.
  injector.fail_at(3);
  const auto outcome = send_key_chord(injector, {"ctrl", "shift", "t"});
  ASSERT_FALSE(outcome_ok(outcome));
  // A failed send is reported as "keyboard" with native_error, while unusable names come back as
  // "keyboard_shortcut" with invalid_payload.
  EXPECT_EQ(*outcome_error(outcome),
            AdapterActionError("native", "keyboard", AdapterErrorCode::native_error,
                               "SendInput failed."));
  EXPECT_EQ(injector.events(), (std::vector<InputEvent>{down(0x11), down(0x10)}));
  // Three attempts show that no release was tried for the two modifiers after the refusal.
  EXPECT_EQ(injector.attempts(), 3u);
}

TEST(KeyTables, EveryMediaCommandAndBrowserActionPressesItsKeys) {
  struct Case {
    bool media;
    std::string name;
    std::vector<std::uint16_t> modifiers;
    std::uint16_t main_key;
  };
  // The two tables are separate, and "fullscreen" is in both: key 0x46 as a media command, 0x7A as
  // a browser action. Plain volume commands use dedicated volume keys, while the player_volume
  // ones use the up and down arrows.
  const Case cases[] = {
      {true, "next", {0x10}, 0x4E},
      {true, "previous", {0x10}, 0x50},
      {true, "mute", {}, 0x4D},
      {true, "play_pause", {}, 0x20},
      {true, "fullscreen", {}, 0x46},
      {true, "skip_intro", {}, 0x53},
      {true, "seek_forward", {}, 0x27},
      {true, "seek_backward", {}, 0x25},
      {true, "player_volume_up", {}, 0x26},
      {true, "player_volume_down", {}, 0x28},
      {true, "volume_up", {}, 0xAF},
      {true, "volume_down", {}, 0xAE},
      {false, "back", {0x12}, 0x25},
      {false, "forward", {0x12}, 0x27},
      {false, "refresh", {0x11}, 0x52},
      {false, "new_tab", {0x11}, 0x54},
      {false, "close_tab", {0x11}, 0x57},
      {false, "address_bar", {0x11}, 0x4C},
      {false, "zoom_in", {0x11}, 0xBB},
      {false, "zoom_out", {0x11}, 0xBD},
      {false, "fullscreen", {}, 0x7A},
  };
  for (const auto& c : cases) {
    RecordingInjector injector;
    const auto outcome =
        c.media ? native_media_command(injector, c.name) : native_browser_action(injector, c.name);
    ASSERT_TRUE(outcome_ok(outcome)) << c.name << ": " << outcome_error(outcome)->message;
    const auto expected =
        c.media ? AdapterActionResult("native", "media_command",
                                      "Posted Windows media command " + c.name + ".", true)
                : AdapterActionResult("native", "browser_action",
                                      "Posted Windows browser shortcut for " + c.name + ".", true);
    EXPECT_EQ(*outcome_result(outcome), expected);
    // Rows with arrows exercise the extended bit as well: "back" expects Alt down with 0, the left
    // arrow down with 1 and up with 3, then Alt up with 2.
    EXPECT_EQ(injector.events(), chord(c.modifiers, c.main_key)) << c.name;
  }
}

TEST(KeyTables, UnknownCommandsAndPlatformsHaveNoKeys) {
  // The tables hold key names, not codes. "plus" turns into 0xBB only when the chord is parsed, as
  // the zoom_in row above shows.
  EXPECT_EQ(media_command_keys("windows", "next"), (std::vector<std::string>{"shift", "n"}));
  EXPECT_EQ(browser_action_keys("windows", "zoom_in"), (std::vector<std::string>{"ctrl", "plus"}));
  EXPECT_EQ(media_command_keys("macos", "next"), std::nullopt);
  // Platform and command must match exactly. The trimming and lower-casing applied to key names
  // does not happen here, so "Windows" and " next" find nothing.
  EXPECT_EQ(browser_action_keys("Windows", "back"), std::nullopt);
  EXPECT_EQ(media_command_keys("windows", " next"), std::nullopt);

  struct Case {
    bool media;
    std::string name;
    std::string message;
  };
  // "back" exists as a browser action but is refused as a media command.
  const Case cases[] = {
      {true, "Next", "Unsupported media command: Next"},
      {true, "back", "Unsupported media command: back"},
      {false, "Refresh", "Unsupported browser action: Refresh"},
      {false, "", "Unsupported browser action: "},
  };
  for (const auto& c : cases) {
    RecordingInjector injector;
    const auto outcome =
        c.media ? native_media_command(injector, c.name) : native_browser_action(injector, c.name);
    ASSERT_FALSE(outcome_ok(outcome));
    // An unknown command is unsupported_action under the operation's own name, unlike an unknown
    // key name, which is invalid_payload.
    EXPECT_EQ(*outcome_error(outcome),
              AdapterActionError("native", c.media ? "media_command" : "browser_action",
                                 AdapterErrorCode::unsupported_action, c.message));
    EXPECT_EQ(injector.attempts(), 0u);
  }
}

TEST(KeyTables, RefusedSendDuringACommandIsTheChordFailure) {
  for (const bool media : {true, false}) {
    RecordingInjector injector;
    // Both commands start with a modifier, Shift for "next" and Alt for "back", so the second send
    // is the press of the main key.
    injector.fail_at(2);
    const auto outcome =
        media ? native_media_command(injector, "next") : native_browser_action(injector, "back");
    ASSERT_FALSE(outcome_ok(outcome));
    EXPECT_EQ(*outcome_error(outcome),
              AdapterActionError("native", "keyboard", AdapterErrorCode::native_error,
                                 "SendInput failed."));
    // The one accepted event is the modifier's press; its release is not among the events.
    EXPECT_EQ(injector.events().size(), 1u);
  }
}

}  // namespace
}  // namespace kelvaro

// The mixer stand-in: a card's controls read from its text file, sets rewriting the file and
// recorded.
#include "platform/mixer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "htest/handset_root.h"

namespace {

// Every test starts with card 0 holding two controls, one "name=value" line each. Names may
// contain blanks.
class Mixer : public htest::HandsetTest {
 protected:
  void SetUp() override {
    root.write_file("/dev/snd/controlC0", "DAC volume=5\nmicbias2 power=0\n");
  }
};

TEST_F(Mixer, AMissingCardOrControlGivesNull) {
  EXPECT_EQ(mixer_open(1), nullptr);
  mixer* card = mixer_open(0);
  ASSERT_NE(card, nullptr);
  // A name has to match whole: neither a leading part nor the name with its "=" finds the control.
  EXPECT_EQ(mixer_get_ctl_by_name(card, "micbias2"), nullptr);
  EXPECT_EQ(mixer_get_ctl_by_name(card, "micbias2 power="), nullptr);
  EXPECT_EQ(mixer_get_ctl_by_name(card, nullptr), nullptr);
  EXPECT_EQ(mixer_get_ctl_by_name(nullptr, "DAC volume"), nullptr);
  mixer_close(card);
  mixer_close(nullptr);
}

TEST_F(Mixer, ASetRewritesTheCardAndIsRecorded) {
  mixer* card = mixer_open(0);
  ASSERT_NE(card, nullptr);
  mixer_ctl* power = mixer_get_ctl_by_name(card, "micbias2 power");
  ASSERT_NE(power, nullptr);
  EXPECT_EQ(mixer_ctl_get_value(power, 0), 0);
  EXPECT_EQ(mixer_ctl_set_value(power, 0, 1), 0);
  EXPECT_EQ(mixer_ctl_get_value(power, 0), 1);
  // Negative values are kept as they are, and the other line and the order of lines stay
  // unchanged.
  EXPECT_EQ(mixer_ctl_set_value(mixer_get_ctl_by_name(card, "DAC volume"), 0, -3), 0);
  EXPECT_EQ(root.read_file("/dev/snd/controlC0"), "DAC volume=-3\nmicbias2 power=1\n");
  // Records follow the order of the sets, not of the lines in the card's file. The name comes last
  // because it may contain blanks.
  EXPECT_EQ(root.records("mixer"),
            (std::vector<std::string>{"0 0 1 micbias2 power", "0 0 -3 DAC volume"}));
  mixer_close(card);
}

TEST_F(Mixer, ValuesAreReadFromTheCardAsItIsNow) {
  mixer* card = mixer_open(0);
  mixer_ctl* volume = mixer_get_ctl_by_name(card, "DAC volume");
  // Replaces the file behind the open card: a handle obtained earlier must now give 7, not the 5
  // that was there at its lookup.
  root.write_file("/dev/snd/controlC0", "DAC volume=7\n");
  EXPECT_EQ(mixer_ctl_get_value(volume, 0), 7);
  mixer_ctl* power = mixer_get_ctl_by_name(card, "micbias2 power");
  EXPECT_EQ(mixer_ctl_get_value(power, 0), -EINVAL);  // gone from the card
  EXPECT_EQ(mixer_ctl_set_value(power, 0, 1), -EINVAL);
  EXPECT_EQ(mixer_ctl_get_value(volume, 1), -EINVAL);  // one value per control
  EXPECT_EQ(mixer_ctl_set_value(volume, 1, 1), -EINVAL);
  EXPECT_EQ(mixer_ctl_set_value(nullptr, 0, 1), -EINVAL);
  // Refused sets leave no trace, neither a record nor a change to the card's file.
  EXPECT_TRUE(root.records("mixer").empty());
  EXPECT_EQ(root.read_file("/dev/snd/controlC0"), "DAC volume=7\n");
  mixer_close(card);
}

}  // namespace

/*
 * Checks that calls listed in /.platform/fail report the errno given there, and that edits to the
 * list take effect at the next call.
 */
#include "platform/injected_failure.h"

#include "htest/handset_root.h"

#include <cerrno>
#include <gtest/gtest.h>

class InjectedFailure : public htest::HandsetTest {};

TEST_F(InjectedFailure, ListedCallsFailWithTheirErrnoReadAfreshEachCall) {
  EXPECT_EQ(platform::injected_failure("mount"), 0);  // no list at all
  root.write_file("/.platform/fail", "adf0.attach EALREADY\nmount\nifc_down ENOSYS_X\n\n");
  EXPECT_EQ(platform::injected_failure("adf0.attach"), EALREADY);
  EXPECT_EQ(platform::injected_failure("mount"), EIO);
  EXPECT_EQ(platform::injected_failure("ifc_down"), EIO);  // a name this host does not know
  // The name has to equal the first word of a line: neither a prefix of it nor the whole line
  // matches.
  EXPECT_EQ(platform::injected_failure("adf0"), 0);
  EXPECT_EQ(platform::injected_failure("adf0.attach EALREADY"), 0);
  root.write_file("/.platform/fail", "mount EBUSY\n");
  EXPECT_EQ(platform::injected_failure("mount"), EBUSY);
  EXPECT_EQ(platform::injected_failure("adf0.attach"), 0);
}

// FM radio and NFC tests: placeholders until the family is built (title page, no result, code 0).
#include "families.h"

namespace linecheck {

int test_fm_start() { return placeholder_page("- 收音机"); }
int test_nfc_start() { return placeholder_page("- NFC测试"); }

}  // namespace linecheck

// exFAT timestamps (local time, two-second units plus centiseconds) and Unix seconds.
#include "exfat.h"

#include <array>

namespace {
// Packed exFAT dates and times are turned into Unix seconds and back, with one process-wide offset
// shared by both directions. exfat_time_zone_init sets that offset, so it has to run before the
// first conversion; until then it is 0 and stamps are read as UTC. To Unix time the way is a table
// lookup per year and month, while the way back subtracts whole years and then searches the month.
time_t local_offset = 0;  // seconds between local time and UTC
const time_t SEC_IN_DAY = 86400;
const time_t EPOCH_DIFF_DAYS = 3652;  // 1970-01-01 to 1980-01-01
// Indexed by month 1 to 12: the days before that month in a common year, so March gives 59. Index
// 0 is only padding, and users add the leap day themselves from March on.
const int days_in_year[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to the first of January of each year an exFAT date can name (1980 +
// 0..127), and whether that year is a leap year.
struct YearStart {
  int32_t days;
  bool leap;
};
constexpr std::array<YearStart, 128> year_starts = [] {
  std::array<YearStart, 128> table{};
  for (int32_t year = 0; year < 128; ++year) {
    // The three quotients count the leap days before the year. For 2001 (year 21) they are 24/4 -
    // 100/100 + 400/400 = 6, for 1980 to 2000.
    table[size_t(year)].days = int32_t(EPOCH_DIFF_DAYS) + year * 365 + (year + 3) / 4 -
                               (year + 79) / 100 + (year + 379) / 400;
    table[size_t(year)].leap = leap(year + 1980);
  }
  return table;
}();
}  // namespace

void exfat_time_zone_init() {
  time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  // gmtime_r leaves this at 0, which would make mktime read the fields as standard time; -1 lets
  // it apply summer time itself. At UTC+2 the offset becomes -7200, hence added towards Unix time
  // and subtracted on the way back.
  utc.tm_isdst = -1;
  local_offset = mktime(&utc) - now;
}

namespace {

// The fields of an exFAT date and time.
struct Fields {
  unsigned day, month, year, twosec, min, hour;
};

Fields fields_of(uint16_t date, uint16_t time) {
  return {unsigned(date & 0x1F), unsigned((date >> 5) & 0x0F), unsigned(date >> 9),
          unsigned(time & 0x1F), unsigned((time >> 5) & 0x3F), unsigned(time >> 11)};
}

}  // namespace

bool exfat_time_report(uint16_t date, uint16_t time, uint8_t centisec) {
  const Fields f = fields_of(date, time);
  if (f.day == 0 || f.month < 1 || f.month > 12)
    exfat_log_warn("bad date %u-%02hu-%02hu", f.year + 1980, uint16_t(f.month), uint16_t(f.day));
  else if (f.hour >= 24 || f.min >= 60 || f.twosec >= 30)
    exfat_log_warn("bad time %hu:%02hu:%02u", uint16_t(f.hour), uint16_t(f.min), f.twosec * 2);
  else
    exfat_log_warn("bad centiseconds count %hhu", centisec);
  // False for every input; the last branch blames the centiseconds only by elimination.
  return false;
}

time_t exfat_time_to_unix(uint16_t date, uint16_t time, uint8_t centisec) {
  if (!exfat_time_check(date, time, centisec)) return 0;
  const Fields f = fields_of(date, time);
  const YearStart& start = year_starts[f.year];
  time_t days = time_t(start.days) + days_in_year[f.month] + f.day - 1;
  // For 2000-03-01 this makes 10957 + 59 + 1 - 1, plus the leap day, 11017 days.
  if (f.month > 2 && start.leap) ++days;
  time_t t = days * SEC_IN_DAY + time_t(f.hour) * 3600 + f.min * 60 + f.twosec * 2 +
             centisec / 100;
  return t + local_offset;
}

void exfat_time_from_unix(time_t unix_time, uint16_t* date, uint16_t* time, uint8_t* centisec) {
  time_t t = unix_time - local_offset;
  // Clamping here also keeps the divisions below free of negative remainders.
  if (t < EPOCH_DIFF_DAYS * SEC_IN_DAY) {
    *date = uint16_t(1 << 5 | 1);
    *time = 0;
    if (centisec) *centisec = 0;
    return;
  }
  // later times than an exFAT date can name become its last second, 2107-12-31 23:59:59
  const YearStart& final_year = year_starts.back();
  const time_t last = (time_t(final_year.days) + (final_year.leap ? 366 : 365)) * SEC_IN_DAY - 1;
  if (t > last) t = last;
  time_t shift = EPOCH_DIFF_DAYS * SEC_IN_DAY;
  time_t days = (t - shift) / SEC_IN_DAY;
  time_t rest = (t - shift) % SEC_IN_DAY;
  int year = 0;
  for (;;) {
    int len = leap(year + 1980) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  int month = 1;
  for (; month < 12; ++month) {
    // Day 59 of a leap year is not below 31 but is below 59 + 1, so the month is February and the
    // day 59 - 31 + 1 = 29.
    int next = days_in_year[month + 1] + ((month + 1 > 2 && leap(year + 1980)) ? 1 : 0);
    if (days < next) break;
  }
  int day = int(days - days_in_year[month] - ((month > 2 && leap(year + 1980)) ? 1 : 0)) + 1;
  *date = uint16_t(day | month << 5 | year << 9);
  *time = uint16_t((rest % 60) / 2 | ((rest / 60) % 60) << 5 | (rest / 3600) << 11);
  // The time word holds only even seconds, so an odd one is carried here as 100; a caller passing
  // null loses it.
  if (centisec) *centisec = uint8_t((rest % 2) * 100);
}

// Where the tool's result lines and trace lines go: result lines to standard output (or the
// stream a test puts in its place), trace lines to the platform log with the tag "RFCAL".
#pragma once

#include <cstdio>

// Redirects the result lines; nullptr restores standard output.
void rfcal_set_output(FILE* out);
FILE* rfcal_output();

void rfcal_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints the text as one whole line (a line end is added).
void rfcal_print_line(const char* text);

// One trace line at debug priority.
void rfcal_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the text into the result file "/productinfo/ostrel_exec_data.log", which is created
// or emptied first. False when the file cannot be opened.
bool rfcal_write_result_file(const char* text);

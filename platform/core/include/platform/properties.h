// System properties. On this host they live in the file "properties" at the top of the handset
// root, one "key=value" a line, read afresh on every get, so a test or a person can change them
// while a program runs.
#pragma once

#define PROPERTY_KEY_MAX 32     // a key holds at most 31 characters
#define PROPERTY_VALUE_MAX 92   // a value holds at most 91 characters

extern "C" {
// Copies the value of key (or default_value when the key is not set, or "" when that is null)
// into value, which holds PROPERTY_VALUE_MAX bytes; returns the length copied.
int property_get(const char* key, char* value, const char* default_value);
// Sets key to value; returns 0, or -1 when the key or value is too long, holds a newline or
// '=' (key), or the file cannot be written.
int property_set(const char* key, const char* value);
}

// The sound cards' mixer controls. On this host card n is the text file
// "<root>/dev/snd/controlC<n>", one "<name>=<value>" a line (a whole number each). Each set
// rewrites the file (a temporary file renamed over it) and records
// "<card> <index> <value> <name>" in ".platform/mixer".
#pragma once

extern "C" {

struct mixer;
struct mixer_ctl;

// The card's mixer, or nullptr when the card has no control file.
mixer* mixer_open(unsigned int card);
// Releases the mixer and its controls (nullptr: nothing).
void mixer_close(mixer* mixer);
// The control of that exact name, or nullptr; it lives as long as its mixer.
mixer_ctl* mixer_get_ctl_by_name(mixer* mixer, const char* name);
// Value `id` of the control as the card holds it now (a control has one value: id 0), or
// -EINVAL for another id, a control gone from the card or a card that cannot be read.
int mixer_ctl_get_value(mixer_ctl* ctl, unsigned int id);
// Sets value `id` (0): 0, or -EINVAL for another id or a control gone from the card, or the
// negated errno of a failed rewrite.
int mixer_ctl_set_value(mixer_ctl* ctl, unsigned int id, int value);

}  // extern "C"

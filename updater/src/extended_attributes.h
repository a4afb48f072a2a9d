// Extended attributes passed from a file to the file that replaces it.
#pragma once

namespace updater {

// Sets on the file to every extended attribute of the file from that this process may set:
// "user." attributes, the access ACL ("system.posix_acl_access", copied as it is stored, so
// its named users and groups and its mask come along), and "trusted." and "security."
// attributes where the process is allowed them (a privileged daemon; a security module may
// still refuse a label). Never "security.capability": file capabilities, like setuid bits, do
// not pass to new contents. Attributes that cannot be read or set are left out.
void carry_extended_attributes(int from, int to);

}  // namespace updater

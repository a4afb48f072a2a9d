// The refresh of the available package set from the package server: the package list
// ("packages.toml", package name -> version text), one description file per listed package
// written to the available directory, and a rescan of that directory.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "https_client.h"
#include "update_driver.h"

namespace updater {

// Why one refresh failed.
struct PackageListError {
  enum class Kind { Unchanged, HttpClient, Toml };
  Kind kind = Kind::Unchanged;
  HttpClientError client;  // HttpClient
  std::string toml;        // Toml: the decoder's error text

  static PackageListError unchanged();
  static PackageListError http_client(HttpClientError error);
  static PackageListError toml_error(std::string text);

  // Unchanged, HttpClient(<client error>) or Toml("<text>").
  std::string debug_text() const;
};

using PackageList = std::vector<std::pair<std::string, std::string>>;

// Decodes a package list document: a TOML table whose every value is a string. Gives the
// (name, version text) pairs, or the decoder's error text.
Result<PackageList, std::string> decode_package_list(std::string_view text);

// Refreshes the available set under the state UpdateAvailableSet; every outcome is logged.
// The caller holds the driver lock for the whole call, transfers included. Clients are made with
// the given settings (the daemon always uses the defaults).
void refresh_package_list(UpdateDriver& driver, const HttpsClientSettings& client_settings = {});

}  // namespace updater

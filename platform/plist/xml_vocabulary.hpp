// The fixed texts of the XML property-list form.
#pragma once

#include <string_view>

namespace platform::plist::xml {

inline constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
inline constexpr std::string_view kDocumentType =
    R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)";
inline constexpr std::string_view kRootOpen = R"(<plist version="1.0">)";
inline constexpr std::string_view kRootClose = "</plist>";

inline constexpr std::string_view kPlist = "plist";
inline constexpr std::string_view kDict = "dict";
inline constexpr std::string_view kArray = "array";
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kString = "string";
inline constexpr std::string_view kInteger = "integer";
inline constexpr std::string_view kReal = "real";
inline constexpr std::string_view kTrue = "true";
inline constexpr std::string_view kFalse = "false";
inline constexpr std::string_view kDate = "date";
inline constexpr std::string_view kData = "data";

// A UID has no element of its own: it is written as a dictionary with this single key and an
// integer value, which readers turn back into a UID.
inline constexpr std::string_view kUidKey = "CF$UID";

}  // namespace platform::plist::xml

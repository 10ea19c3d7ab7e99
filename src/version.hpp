/*
 * The program's version text, one constant shared by all includers.
 */
#pragma once
namespace vandrel {
inline constexpr const char* VERSION = "0.1.12";
}

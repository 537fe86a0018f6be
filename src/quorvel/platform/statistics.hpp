#pragma once
// The monitoring statistics and what a model record calls their limits: the one table that the
// engine, the fit, the binding and the package read, and the one alarm rule.
#include <array>
#include <cstddef>
#include <string_view>

namespace quorvel::platform {

enum class Statistic { T2, SPE, FAI };

struct StatisticKeys {
    Statistic statistic;
    const char* name;        // as a test type names it
    const char* limit_key;   // the record's limit in force
    const char* theory_key;  // the theoretical limit, kept beside one from held-out rows
};

// In the order of Statistic, which is also the order of every per-statistic array.
inline constexpr std::array<StatisticKeys, 3> kStatisticKeys{{
    {Statistic::T2, "T2", "T2CUL_99", "T2CUL_theory"},
    {Statistic::SPE, "SPE", "QCUL_99", "QCUL_theory"},
    {Statistic::FAI, "FAI", "FAICUL_99", "FAICUL_theory"},
}};

inline constexpr const StatisticKeys& keys_of(Statistic s) { return kStatisticKeys[static_cast<std::size_t>(s)]; }

// A row alarms when its statistic is at or above the limit; every verb and function counts so.
inline constexpr bool alarmed(double statistic, double limit) { return statistic >= limit; }

}  // namespace quorvel::platform

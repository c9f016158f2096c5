// The health rating of a read S.M.A.R.T. result: good, caution or bad, with the remaining life
// taken from the attribute the drive family uses for it and the temperature from attribute 194.
#pragma once

#include <cstdint>

class SmartData;

enum HealthStatus : uint8_t {
  HEALTH_UNKNOWN = 0,
  HEALTH_GOOD = 1,
  HEALTH_CAUTION = 2,
  HEALTH_BAD = 3,
};

// Sets data's health status, and its life and temperature where a rule gives them (otherwise
// they keep their earlier values). Runs after the naming step, whose family number and SSD and
// no-threshold-test flags it reads.
void EvaluateHealth(SmartData& data);

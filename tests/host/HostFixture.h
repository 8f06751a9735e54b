// A request record with its data area, and a completion function that records
// each call and what the record looked like when it ran.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "Dcb.h"
#include "Driver.h"
#include "HostServices.h"
#include "StandInHost.h"

struct Request {
  Request() {
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DataArea = data;
    dcb.Completion = &Request::Completed;
  }
  DCB dcb;
  alignas(8) uint8_t data[kDcbDataAreaSize] = {};

  static int completions;
  static int busyInCompletion;
  static int32_t ORV_CDECL Completed(DCB *record) {
    ++completions;
    busyInCompletion = record->Busy;
    return 42;
  }
  static void Reset() {
    completions = 0;
    busyInCompletion = -1;
  }
  int16_t Word(int index) const {
    int16_t value;
    std::memcpy(&value, data + 2 * index, sizeof value);
    return value;
  }
};

inline int Request::completions = 0;
inline int Request::busyInCompletion = -1;

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    HostCallback = standin::HostCallbackEntry;
    Request::Reset();
  }
  void TearDown() override { HostCallback = nullptr; }
};

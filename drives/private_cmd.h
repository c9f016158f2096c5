// The vendor command set of one of the maker's drives. A disk record owns the object its
// probe made; the command sets derive from this base.
#pragma once

class CPrivateCmd {
 public:
  virtual ~CPrivateCmd() = default;
};

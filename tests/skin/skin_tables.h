// What the program expects of the layouts: the controls it finds by name, by layout.
#pragma once

namespace skintest {

// Plain constant tables that drive the window tests: for an opened layout, the test walks the rows
// with that layout's id, looks each control up by name and compares its class with the kind in the
// row. The main window is checked against the rows of its pages as well as its own, since it
// builds the pages inside itself. The second table works the other way round: a lookup of its
// names in the main window must find nothing.
struct NamedControl {
  // Filters the rows. A layout with no row here, such as 5, is still built by the test but has no
  // controls checked.
  int layout;  // string id of the layout file
  // Widened before the lookup, and must be spelled as the layout spells it, odd spellings
  // included. A lookup that finds nothing ends the check of that layout's remaining rows.
  const char* name;
  // Key into the test's map from kind to class name, so "Combo" expects the class "ComboUI". A
  // kind missing from that map makes its at() throw, so a new kind needs an entry there too.
  const char* tag;
};

// The controls the program finds by name, with the kind it treats them as.
inline constexpr NamedControl kNamedControls[] = {
    {1, "tabswitch", "TabLayout"},
    {1, "drivecombo", "Combo"},
    {1, "Refresh", "Button"},
    {1, "closebtn", "Button"},
    {1, "minbtn", "Button"},
    {1, "version", "Label"},
    {1, "tabdiskinfo", "Option"},
    {1, "tabsmart", "Option"},
    {1, "tabfirmwareupadte", "Option"},
    {1, "tabdatamigration", "Option"},
    {1, "tabSecurityErase", "Option"},
    {1, "tababoutus", "Option"},
    {1, "DiskInfo", "Label"},
    {1, "Smart", "Label"},
    {1, "FwUpdate", "Label"},
    {1, "DataMigration", "Label"},
    {1, "SecurityErase", "Label"},
    {1, "AboutUs", "Label"},
    {2, "TextSN", "Label"},
    {2, "TextFW", "Label"},
    {2, "TextCap", "Label"},
    {2, "TextUnallocated", "Label"},
    {2, "labTransMode", "Label"},
    {2, "labInterface", "Label"},
    {2, "HealthImgLab", "Label"},
    {2, "TemperatureImgLab", "Label"},
    {2, "ControlDiskImg", "Label"},
    {2, "ControlLDiskImg", "Label"},
    {2, "LabelFreeCap", "Label"},
    {2, "LabelUsedCap", "Label"},
    {2, "LabelLFreeCap", "Label"},
    {2, "LabelLUsedCap", "Label"},
    {2, "LabelFS", "Label"},
    {2, "Option1", "Option"},
    {2, "Option2", "Option"},
    {2, "Option3", "Option"},
    {2, "Option4", "Option"},
    {2, "Option5", "Option"},
    {2, "Option6", "Option"},
    {2, "Option7", "Option"},
    {2, "Option8", "Option"},
    {3, "ListSmart", "List"},
    {4, "ControlRightWrongImg", "Label"},
    {4, "LabelSportText", "Label"},
    {4, "LabelFwVer", "Label"},
    {4, "selectbtn", "Button"},
    {4, "fwupdatebtn", "Button"},
    {4, "EditFwPath", "Edit"},
    {4, "ProgressUpdateFW", "Progress"},
    {6, "btnSE", "Button"},
    {6, "btnESE", "Button"},
    {6, "StartErase", "Button"},
    {6, "SeTimeRemain", "Label"},
    {6, "ProgressSE", "Progress"},
    {7, "SrcDriveCombo", "Combo"},
    {7, "TgtDriveCombo", "Combo"},
    {7, "ButtonStart", "Button"},
    {7, "ButtonCancel", "Button"},
    {7, "LabelSrcDisk", "Label"},
    {7, "LabelSrcCap", "Label"},
    {7, "LabelTgtDisk", "Label"},
    {7, "LabelTgtCap", "Label"},
    {7, "LabelOSDrive", "Label"},
    {7, "LabelTips", "Label"},
    {7, "LabelUsedTime", "Label"},
    {7, "LabelRemaintime", "Label"},
    {7, "ProgressCtrl", "Progress"},
    {8, "WebLinkBtn", "Button"},
    {8, "SoftwareServiceBtn", "Button"},
    {8, "PrivacyPolicyBtn", "Button"},
    {9, "ServiceText", "RichEdit"},
    {9, "labCopyrightText", "Label"},
    {9, "okbtn", "Button"},
    {9, "acceptbtn", "Button"},
    {9, "refusebtn", "Button"},
};

// Looked up by the program but not part of the shipped main window.
inline constexpr const char* kAbsentFromMainWindow[] = {
    "tablifespan", "LifeSpan",   "tabdatarecovery", "DataRecovery",
    "maxbtn",      "restorebtn", "driveedit",
};

}  // namespace skintest

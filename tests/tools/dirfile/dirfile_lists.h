// The contact lists dirfile save-loop writes: 200 contacts with three contact methods each,
// different for each seed. Shared by the tool and its test.
#pragma once

#include <string>

#include "kezpbcontactgroup.h"

inline KezPbContactGroup *dirfile_list(unsigned seed)
{
  static const char *const kTypes[] = {"video", "audio", "phone"};
  static const char *const kSchemes[] = {"sip", "h323", "tel"};
  KezPbContactGroup *group = kez_pb_contact_group_new();
  for (int i = 0; i < 200; i++) {
    std::string id = "c" + std::to_string(seed) + "-" + std::to_string(i);
    KezPbContact *contact = kez_pb_contact_new();
    std::string name = "Person " + std::to_string(i) + " & <" + std::to_string(seed) + ">";
    g_object_set(contact, "id", id.c_str(), "display-name", name.c_str(), NULL);
    for (int m = 0; m < 3; m++) {
      KezContactMethod *method = kez_contact_method_new();
      std::string uri = std::string(kSchemes[m]) + ":" + id + "@example.com";
      g_object_set(method, "type", kTypes[m], "uri", uri.c_str(), "protocol", kSchemes[m], NULL);
      kez_pb_contact_add_contact_method(contact, method);
      g_object_unref(method);
    }
    kez_pb_contact_group_add_contact(group, contact);
    g_object_unref(contact);
  }
  return group;
}

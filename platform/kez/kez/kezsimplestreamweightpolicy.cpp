/* KezSimpleStreamWeightPolicy: requests each stream's quality where set, else its weight. */
#include "kezsimplestreamweightpolicy.h"

#include <vector>

#include "kezconferencestreammanager.h"
#include "kezsimplestreamweightpolicy.priv.h"

namespace
{

// A stream alone starts no calculation; it is asked for once a weight or quality changes.
gboolean on_stream_added(KezStreamManagerPolicy *, KezStreamPolicyData *)
{
  return FALSE;
}

gboolean wants_calculation(KezStreamManagerPolicy *, KezStreamPolicyData *)
{
  return TRUE;
}

gboolean wants_calculation_after_change(KezStreamManagerPolicy *, KezStreamPolicyData *, gfloat)
{
  return TRUE;
}

struct Request {
  gint stream_id;
  gfloat value;
};

void request_one(gpointer item, gpointer user_data)
{
  KezStreamPolicyData *data = KEZ_STREAM_POLICY_DATA(item);
  gint stream_id = 0;
  gfloat quality = -1, weight = 0;
  g_object_get(data, "stream-id", &stream_id, "quality", &quality, "weight", &weight, NULL);
  // A quality below zero was never set: the weight speaks for the stream.
  static_cast<std::vector<Request> *>(user_data)->push_back(
      {stream_id, quality >= 0.0f ? quality : weight});
}

void perform_policy_calculation(KezStreamManagerPolicy *, KezStreamPolicyDataList *list,
                                KezConferenceStreamManager *manager)
{
  if (!list)
    return;
  // Collected first: the stream manager may change the list while it is asked.
  std::vector<Request> requests;
  kez_stream_policy_data_list_for_each(list, request_one, &requests);
  if (requests.empty())
    return;
  for (const Request &r : requests)
    kez_conference_stream_manager_request_stream_based_on_quality(manager, r.stream_id, r.value);
}

} // namespace

void kez_simple_stream_weight_policy_stream_manager_policy_iface_init(
    KezStreamManagerPolicyInterface *iface)
{
  iface->on_stream_added = on_stream_added;
  iface->on_stream_removed = wants_calculation;
  iface->on_stream_policy_weight_changed = wants_calculation_after_change;
  iface->on_stream_policy_quality_changed = wants_calculation_after_change;
  iface->perform_policy_calculation = perform_policy_calculation;
}

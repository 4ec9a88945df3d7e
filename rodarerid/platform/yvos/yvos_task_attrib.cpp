#include "yvos_task_attrib.h"

#include <glib.h>

yvos_task_attrib *yvos_task_attrib_new(void)
{
  return g_new0(yvos_task_attrib, 1);
}

void yvos_task_attrib_setPriority(yvos_task_attrib *attr, int iPriority)
{
  g_assert(attr != NULL);
  attr->iPriority = iPriority;
}

void yvos_task_attrib_setStackSize(yvos_task_attrib *attr, unsigned int uStackSize)
{
  g_assert(attr != NULL);
  attr->uStackSize = uStackSize;
}

void yvos_task_attrib_free(yvos_task_attrib *attr)
{
  g_assert(attr != NULL);
  g_free(attr);
}

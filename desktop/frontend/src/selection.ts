import { computed, ref, type Ref } from 'vue'

/**
 * Row selection of a paged table: single rows, a range from the last row
 * touched (Shift with click or Space), or every row the filter matches,
 * pages not yet read included.
 */
export function useRowSelection(rows: Ref<{ id: string }[]>, matched: Ref<number>) {
  const chosen = ref(new Set<string>())
  /** Every filtered row, read or not: the action then goes by the filter. */
  const allFiltered = ref(false)
  let anchor = -1

  const count = computed(() => (allFiltered.value ? matched.value : chosen.value.size))
  const isSelected = (id: string) => allFiltered.value || chosen.value.has(id)
  const pageSelected = computed(() => rows.value.length > 0 && rows.value.every((r) => isSelected(r.id)))

  function replace(next: Set<string>) {
    chosen.value = next
  }
  /** Leaves the all-filtered mode, keeping the rows read so far chosen. */
  function materialise(): Set<string> {
    if (!allFiltered.value) return new Set(chosen.value)
    allFiltered.value = false
    return new Set(rows.value.map((r) => r.id))
  }

  /** One row's box was used; `range` extends from the last row touched. */
  function toggle(index: number, range: boolean) {
    const row = rows.value[index]
    if (!row) return
    const next = materialise()
    const on = !next.has(row.id)
    if (range && anchor >= 0 && anchor < rows.value.length) {
      // The range takes the state the anchor row has.
      const target = next.has(rows.value[anchor].id)
      const [from, to] = anchor < index ? [anchor, index] : [index, anchor]
      for (let i = from; i <= to; i++) {
        if (target) next.add(rows.value[i].id)
        else next.delete(rows.value[i].id)
      }
    } else {
      if (on) next.add(row.id)
      else next.delete(row.id)
      anchor = index
    }
    replace(next)
  }

  function togglePage() {
    const next = materialise()
    const on = !rows.value.every((r) => next.has(r.id))
    for (const r of rows.value) {
      if (on) next.add(r.id)
      else next.delete(r.id)
    }
    replace(next)
  }

  function selectAllFiltered() {
    allFiltered.value = true
  }

  function clear() {
    allFiltered.value = false
    anchor = -1
    replace(new Set())
  }

  const ids = () => [...chosen.value]

  return { count, allFiltered, isSelected, pageSelected, toggle, togglePage, selectAllFiltered, clear, ids }
}

export type RowSelection = ReturnType<typeof useRowSelection>

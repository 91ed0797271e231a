import { ref } from 'vue'
import { ApiError } from './api'

/** Busy flag and error text of one form or action; `run` shows the API's message or the fallback. */
export function useAction() {
  const busy = ref(false)
  const error = ref('')
  async function run<T>(work: () => Promise<T>, fallback: string): Promise<T | undefined> {
    busy.value = true
    error.value = ''
    try {
      return await work()
    } catch (e) {
      error.value = e instanceof ApiError ? e.message : fallback
      return undefined
    } finally {
      busy.value = false
    }
  }
  return { busy, error, run }
}

import { ref } from 'vue'

// The screen follows the path; navigation changes it without a page load.
export const currentPath = ref(window.location.pathname)

window.addEventListener('popstate', () => {
  currentPath.value = window.location.pathname
})

/** A note the next screen shows once (for example the outcome of the setup). */
export const flash = ref('')

export function navigate(path: string): void {
  if (path !== window.location.pathname) window.history.pushState(null, '', path)
  currentPath.value = path
}

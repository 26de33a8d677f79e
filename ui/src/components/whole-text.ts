// A text matcher for texts whose values sit in their own elements (<bdi>): it finds the
// innermost element whose whole text is `text`.
export function whole_text(text: string) {
  return (_content: string, element: Element | null) =>
    element !== null &&
    element.textContent === text &&
    ![...element.children].some((child) => child.textContent === text);
}

// The text box that narrows a list as one types.
export function Filter(props: { value: string; set: (v: string) => void; placeholder: string }) {
  return (
    <input
      class="filter"
      type="search"
      placeholder={props.placeholder}
      value={props.value}
      onInput={(e) => props.set(e.currentTarget.value)}
    />
  );
}

// A text field whose content is hidden until the user asks to see it.

import { Eye, EyeOff } from "lucide-react";
import { useState } from "react";

export function MaskedInput({
  label,
  value,
  onChange,
  testId,
  invalid,
  placeholder,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  testId?: string;
  invalid?: boolean;
  placeholder?: string;
}) {
  const [shown, setShown] = useState(false);
  return (
    <span className="masked-input">
      <input
        type={shown ? "text" : "password"}
        aria-label={label}
        data-testid={testId}
        value={value}
        placeholder={placeholder}
        aria-invalid={invalid}
        autoComplete="off"
        onChange={(e) => onChange(e.target.value)}
      />
      <button type="button" className="icon-button" aria-label={`${shown ? "Hide" : "Show"} ${label}`} onClick={() => setShown(!shown)}>
        {shown ? <EyeOff size={14} /> : <Eye size={14} />}
      </button>
    </span>
  );
}
